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
  // open by another program does on Windows (FileFault::InUse).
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
  std::vector<std::wstring> Launches() const;
  std::vector<std::wstring> FoldersCreated() const;
  void SetBrowseAnswer(std::optional<std::wstring> folder);
  void SetLaunchResult(bool ok);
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
  FileFault RemoveFile(const std::wstring& path) override;
  FileFault RenameFile(const std::wstring& from, const std::wstring& to) override;
  bool CopyOneFile(const std::wstring& from, const std::wstring& to) override;
  bool FetchToFile(const std::wstring& url, const std::wstring& path, const cv::RetryWait& wait) override;
  std::unique_ptr<IHttpTransport> MakeTransport() override;
  void OpenInBrowser(const std::wstring& url) override;
  void OpenFolder(const std::wstring& path) override;
  bool LaunchProcess(const std::wstring& commandLine) override;
  std::optional<std::wstring> BrowseForFolder() override;
  void Sleep(unsigned milliseconds) override;
  std::uint32_t TickCount() override;
  std::uint64_t UnixTime() override;

 private:
  bool Locked(const std::wstring& path) const;

  mutable std::mutex m_mutex;
  std::vector<Drive> m_drives;
  std::set<std::wstring> m_locked;
  std::map<std::wstring, std::wstring> m_registry;
  bool m_keyMissing = false;
  std::vector<std::wstring> m_browser, m_opened, m_launches, m_created;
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
