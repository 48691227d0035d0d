// What the workflows ask of the operating system beyond reading and writing
// files: the registry, drives, the shell, processes, the network and time.
// The program hands the Win32 implementation to its session at start-up
// (app/); native tests hand in fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/manifest_fetch.h"
#include "platform/folder_security.h"
#include "platform/fs.h"
#include "transfer/file_ops.h"

namespace cv {

class IHttpTransport;
class StopToken;

// A file opened for reading with only reading shared: while it is held, no
// program can open it to write it, delete it or rename it, nor rename
// another file over it, so what was read from it stays what it holds.
class IHeldFile {
 public:
  virtual ~IHeldFile() = default;
  // Reads the next bytes into `buffer`: how many (0 at the end); nothing
  // when the read fails.
  virtual std::optional<std::size_t> Read(unsigned char* buffer, std::size_t size) = 0;
  // Starts the held file as a program, with `commandLine` (whose first item
  // names the file), while it is held; the program is not waited for.
  virtual bool StartProgram(const std::wstring& commandLine) = 0;
};

// The outcome of HoldFile: the held file, or why there is none (InUse:
// another program has it open for writing or deleting; Folder: a folder of
// that name; Other: missing, a link or junction, anything else).
struct FileHold {
  std::unique_ptr<IHeldFile> file;
  FileFault fault = FileFault::None;
};

class ISystemServices : public IFileOps {
 public:
  virtual ~ISystemServices() = default;

  // The saved download folder: HKEY_LOCAL_MACHINE "SOFTWARE\Kestrom\CV\Download",
  // string value `valueName` (empty name: the key's default value). Nothing
  // when the key cannot be opened; empty when the value is missing, not a
  // string or too long.
  virtual std::optional<std::wstring> ReadSavedFolder(const std::wstring& valueName) = 0;
  // Creates the key when missing and sets the value; failures are ignored.
  virtual void WriteSavedFolder(const std::wstring& valueName, const std::wstring& value) = 0;

  // Drive roots ("C:\") in the system's order.
  virtual std::vector<std::wstring> DriveRoots() = 0;
  virtual bool IsFixedDrive(const std::wstring& root) = 0;
  // Free bytes of the volume holding `path`; nothing when it cannot be asked.
  virtual std::optional<std::uint64_t> FreeBytes(const std::wstring& path) = 0;
  // Creates a folder with all missing parents; the result is not used.
  virtual void CreateFolderWithParents(const std::wstring& path) = 0;
  // Creates the game's folder with all missing parents, the folder itself
  // with the game folder's protected DACL from its first moment (see
  // platform/folder_security.h); a drive root or an existing folder is left
  // as it is (the check protects an existing one). The result is not used.
  virtual void CreateGameFolder(const std::wstring& path) = 0;
  // Gives an existing game folder the game folder's owner and DACL when
  // others may change it; never through a link.
  virtual FolderProtection ProtectGameFolder(const std::wstring& path) = 0;

  // RemoveFile and RenameFile: IFileOps.
  virtual bool CopyOneFile(const std::wstring& from, const std::wstring& to) = 0;

  // Fetches a manifest to a local file, never from or into a cache; a
  // failure worth another try is tried again after `wait` (FetchManifest).
  virtual bool FetchToFile(const std::wstring& url, const std::wstring& path, const RetryWait& wait) = 0;
  virtual std::unique_ptr<IHttpTransport> MakeTransport() = 0;

  // Opens a web address in the browser ("iexplore.exe", maximized).
  virtual void OpenInBrowser(const std::wstring& url) = 0;
  // Opens a folder in the shell, maximized.
  virtual void OpenFolder(const std::wstring& path) = 0;
  // Holds the regular file at `path` (IHeldFile); a link or junction is
  // never followed.
  virtual FileHold HoldFile(const std::wstring& path) = 0;
  // The shell's folder browser; nothing when cancelled or not a file-system folder.
  virtual std::optional<std::wstring> BrowseForFolder() = 0;

  virtual void Sleep(unsigned milliseconds) = 0;
  // Sleeps `milliseconds`, or less when `stop` is stopped meanwhile (not at
  // all when it already is); true when it is (StopToken::WaitFor). The same
  // clock as Sleep's: the waits before another try.
  virtual bool SleepUnlessStopped(unsigned milliseconds, const StopToken& stop) = 0;
  virtual std::uint32_t TickCount() = 0;
  // The wall clock: seconds since 1970-01-01 00:00 UTC (0 before then).
  virtual std::uint64_t UnixTime() = 0;
};

// Web pages the program opens.
inline constexpr const wchar_t* kGamePageUrl = L"http://www.kestrom.com/corvella/";
inline constexpr const wchar_t* kServicePageUrl = L"http://kf.kestrom.com/corvella/";
inline constexpr const wchar_t* kNewsPageUrl = L"http://www.corvella.com/launcher/news.html";

}  // namespace cv
