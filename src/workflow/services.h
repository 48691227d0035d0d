// What the workflows ask of the operating system beyond reading and writing
// files: the registry, drives, the shell, processes, the network and time.
// The program hands the Win32 implementation to its session at start-up
// (app/); native tests hand in fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/manifest_fetch.h"
#include "platform/fs.h"

namespace cv {

class IHttpTransport;

class ISystemServices {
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

  // Deletes a file, never a folder (RemoveOneFile): FileFault::None when it
  // is gone (a missing file counts as deleted), else why it is still there.
  virtual FileFault RemoveFile(const std::wstring& path) = 0;
  // Renames a file; fails when the new name exists (RenameOneFile).
  virtual FileFault RenameFile(const std::wstring& from, const std::wstring& to) = 0;
  virtual bool CopyOneFile(const std::wstring& from, const std::wstring& to) = 0;

  // Fetches a manifest to a local file, never from or into a cache; a
  // failure worth another try is tried again after `wait` (FetchManifest).
  virtual bool FetchToFile(const std::wstring& url, const std::wstring& path, const RetryWait& wait) = 0;
  virtual std::unique_ptr<IHttpTransport> MakeTransport() = 0;

  // Opens a web address in the browser ("iexplore.exe", maximized).
  virtual void OpenInBrowser(const std::wstring& url) = 0;
  // Opens a folder in the shell, maximized.
  virtual void OpenFolder(const std::wstring& path) = 0;
  // Starts a command line; the program is not waited for.
  virtual bool LaunchProcess(const std::wstring& commandLine) = 0;
  // The shell's folder browser; nothing when cancelled or not a file-system folder.
  virtual std::optional<std::wstring> BrowseForFolder() = 0;

  virtual void Sleep(unsigned milliseconds) = 0;
  virtual std::uint32_t TickCount() = 0;
  // The wall clock: seconds since 1970-01-01 00:00 UTC (0 before then).
  virtual std::uint64_t UnixTime() = 0;
};

// Web pages the program opens.
inline constexpr const wchar_t* kGamePageUrl = L"http://www.kestrom.com/corvella/";
inline constexpr const wchar_t* kServicePageUrl = L"http://kf.kestrom.com/corvella/";
inline constexpr const wchar_t* kNewsPageUrl = L"http://www.corvella.com/launcher/news.html";

}  // namespace cv
