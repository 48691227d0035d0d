// Native (Linux) services: real files and network, everything else kept in
// memory so that tests can set it up and look at it. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "workflow/services.h"

namespace cv {

class NativeServices : public ISystemServices {
 public:
  struct Drive {
    std::wstring root;  // "C:\" style name, mapped to `folder`
    bool fixed = true;
    std::optional<std::uint64_t> freeBytes;
  };

  // Set-up and inspection (tests).
  void SetDrives(std::vector<Drive> drives);
  // RemoveFile and RenameFile from or onto a locked path fail as a file held
  // open by another program does on Windows (FileFault::InUse), and so does
  // HoldFile of it.
  void LockFile(const std::wstring& path, bool locked);
  // The next `count` calls of FetchToFile / RenameFile throw (an unexpected
  // failure deep inside a worker).
  void ThrowFromFetch(int count);
  void ThrowFromRename(int count);
  std::map<std::wstring, std::wstring> Registry() const;
  void SetRegistryValue(const std::wstring& name, const std::wstring& value);
  void SetRegistryKeyMissing(bool missing);
  std::vector<std::wstring> BrowserLog() const;
  std::vector<std::wstring> FoldersOpened() const;
  // The command lines started (IHeldFile::StartProgram), in order.
  std::vector<std::wstring> Launches() const;
  // Each start: the held file started, its command line, and whether the
  // file was still held then.
  struct Launch {
    std::wstring program;
    std::wstring commandLine;
    bool held = false;
  };
  std::vector<Launch> LaunchRecords() const;
  std::vector<std::wstring> FoldersCreated() const;
  void SetBrowseAnswer(std::optional<std::wstring> folder);
  void SetLaunchResult(bool ok);
  // What ProtectGameFolder answers (Kept unless set), and the folders it was asked for.
  void SetProtectionAnswer(FolderProtection answer);
  std::vector<std::wstring> FoldersProtected() const;
  // Sleep returns at once when fast (the default), moving the tick count on
  // by its time; the total is kept.
  void SetFastSleep(bool fast);
  std::uint64_t TotalSleptMs() const;
  void SetTickCount(std::uint32_t t);
  void SetAutoTick(bool autoTick);  // when set, each TickCount() call advances 1000 ms
  std::uint32_t CurrentTick() const;  // the tick count, never advancing it
  // The wall clock UnixTime gives; nothing (the default): the real clock.
  void SetUnixTime(std::optional<std::uint64_t> seconds);

  std::optional<std::wstring> ReadSavedFolder(const std::wstring& valueName) override;
  void WriteSavedFolder(const std::wstring& valueName, const std::wstring& value) override;
  std::vector<std::wstring> DriveRoots() override;
  bool IsFixedDrive(const std::wstring& root) override;
  std::optional<std::uint64_t> FreeBytes(const std::wstring& path) override;
  void CreateFolderWithParents(const std::wstring& path) override;
  // Creates the folder as CreateFolderWithParents does (listed in FoldersCreated).
  void CreateGameFolder(const std::wstring& path) override;
  FolderProtection ProtectGameFolder(const std::wstring& path) override;
  FileFault RemoveFile(const std::wstring& path) override;
  FileFault RenameFile(const std::wstring& from, const std::wstring& to) override;
  bool CopyOneFile(const std::wstring& from, const std::wstring& to) override;
  bool FetchToFile(const std::wstring& url, const std::wstring& path, const cv::RetryWait& wait) override;
  std::unique_ptr<IHttpTransport> MakeTransport() override;
  void OpenInBrowser(const std::wstring& url) override;
  void OpenFolder(const std::wstring& path) override;
  // Holds a real file: RemoveFile and RenameFile of it fail (InUse) while
  // it is held, as on Windows; a folder, a symbolic link or a locked path is
  // not held.
  FileHold HoldFile(const std::wstring& path) override;
  std::optional<std::wstring> BrowseForFolder() override;
  void Sleep(unsigned milliseconds) override;
  // As Sleep, but a fast one returns at once and a slow one early when
  // `stop` is stopped, counting the time it slept.
  bool SleepUnlessStopped(unsigned milliseconds, const StopToken& stop) override;
  std::uint32_t TickCount() override;
  std::uint64_t UnixTime() override;

 private:
  class HeldFile;
  bool Locked(const std::wstring& path) const;
  bool StartHeld(const std::wstring& program, const std::wstring& commandLine);
  void Release(const std::wstring& path);

  mutable std::mutex m_mutex;
  std::vector<Drive> m_drives;
  std::set<std::wstring> m_locked;
  std::multiset<std::wstring> m_held;
  std::map<std::wstring, std::wstring> m_registry;
  bool m_keyMissing = false;
  std::vector<std::wstring> m_browser, m_opened, m_created, m_protected;
  std::vector<Launch> m_launches;
  FolderProtection m_protection = FolderProtection::Kept;
  std::optional<std::wstring> m_browseAnswer;
  bool m_launchOk = true;
  bool m_fastSleep = true;
  std::uint64_t m_slept = 0;
  std::uint32_t m_tick = 0;
  bool m_autoTick = false;
  std::optional<std::uint64_t> m_unixTime;
  int m_throwFetch = 0;
  int m_throwRename = 0;
};

}  // namespace cv
