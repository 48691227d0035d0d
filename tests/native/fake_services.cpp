/*
 * A test double for the platform services, run against the real file system in part. Drives,
 * registry values, external file locks, the clock, and browser, folder and launch requests are
 * simulated in members guarded by one mutex, while folder creation, copying and holding files open
 * touch real files. Setters choose the answers that later calls return, and getters return copies
 * of what was recorded. HoldFile hands out a HeldFile that keeps its path in the held set until
 * destroyed, so Locked, RemoveFile and RenameFile see it as in use. Fast sleeps move the simulated
 * tick forward, so code waiting on TickCount finishes without real delay.
 */
#include "fake_services.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "download/manifest_fetch.h"
#include "download/http_transport.h"
#include "platform/fs.h"
#include "platform/stop_token.h"
#include "platform/text_encoding.h"

namespace cv {

void NativeServices::SetDrives(std::vector<Drive> drives) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_drives = std::move(drives);
}
void NativeServices::LockFile(const std::wstring& path, bool locked) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (locked) m_locked.insert(path); else m_locked.erase(path);
}
// Counts both external locks and holds made through HoldFile, so a held file stays in use until
// its HeldFile is destroyed.
bool NativeServices::Locked(const std::wstring& path) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_locked.count(path) != 0 || m_held.count(path) != 0;
}
std::map<std::wstring, std::wstring> NativeServices::Registry() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_registry;
}
void NativeServices::SetRegistryValue(const std::wstring& name, const std::wstring& value) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_registry[name] = value;
}
void NativeServices::SetRegistryKeyMissing(bool missing) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_keyMissing = missing;
}
std::vector<std::wstring> NativeServices::BrowserLog() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_browser;
}
std::vector<std::wstring> NativeServices::FoldersOpened() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_opened;
}
// Gives only the command lines; LaunchRecords also keeps the program and whether it was held.
std::vector<std::wstring> NativeServices::Launches() const {
  std::lock_guard<std::mutex> l(m_mutex);
  std::vector<std::wstring> lines;
  for (const Launch& launch : m_launches) lines.push_back(launch.commandLine);
  return lines;
}
std::vector<NativeServices::Launch> NativeServices::LaunchRecords() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_launches;
}
std::vector<std::wstring> NativeServices::FoldersCreated() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_created;
}
void NativeServices::SetBrowseAnswer(std::optional<std::wstring> folder) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_browseAnswer = std::move(folder);
}
void NativeServices::SetLaunchResult(bool ok) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_launchOk = ok;
}
void NativeServices::SetFastSleep(bool fast) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_fastSleep = fast;
}
std::uint64_t NativeServices::TotalSleptMs() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_slept;
}
void NativeServices::SetTickCount(std::uint32_t t) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_tick = t;
}
std::uint32_t NativeServices::CurrentTick() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_tick;
}
void NativeServices::SetAutoTick(bool autoTick) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_autoTick = autoTick;
}

// Gives nullopt only while the key is flagged missing. An absent value and a value of 260 or more
// characters both give an empty string: 259 characters come back as stored, 260 give empty.
std::optional<std::wstring> NativeServices::ReadSavedFolder(const std::wstring& valueName) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_keyMissing) return std::nullopt;
  auto it = m_registry.find(valueName);
  if (it == m_registry.end() || it->second.size() >= 260) return std::wstring();
  return it->second;
}

void NativeServices::WriteSavedFolder(const std::wstring& valueName, const std::wstring& value) {
  std::lock_guard<std::mutex> l(m_mutex);
  // A write recreates the key, so a later read no longer gives nullopt.
  m_keyMissing = false;
  m_registry[valueName] = value;
}

std::vector<std::wstring> NativeServices::DriveRoots() {
  std::lock_guard<std::mutex> l(m_mutex);
  std::vector<std::wstring> roots;
  for (const auto& d : m_drives) roots.push_back(d.root);
  return roots;
}

// An unknown root counts as not fixed; with duplicate roots the first listed drive decides.
bool NativeServices::IsFixedDrive(const std::wstring& root) {
  std::lock_guard<std::mutex> l(m_mutex);
  for (const auto& d : m_drives) {
    if (d.root == root) return d.fixed;
  }
  return false;
}

// Picks the longest matching root after both separators are made '/', so drives "C:\" and
// "C:\Games\" with path "C:/Games/a" pick the second. Matching is a plain, case-sensitive
// character prefix, and a path under no drive gives nullopt.
std::optional<std::uint64_t> NativeServices::FreeBytes(const std::wstring& path) {
  std::lock_guard<std::mutex> l(m_mutex);
  // The drive whose root is the longest prefix of the path (either separator).
  auto norm = [](std::wstring s) {
    for (auto& c : s) {
      if (c == L'\\') c = L'/';
    }
    return s;
  };
  const std::wstring p = norm(path);
  const Drive* best = nullptr;
  for (const auto& d : m_drives) {
    const std::wstring r = norm(d.root);
    if (p.compare(0, r.size(), r) == 0 && (!best || d.root.size() > best->root.size())) best = &d;
  }
  if (!best) return std::nullopt;
  return best->freeBytes;
}

void NativeServices::CreateFolderWithParents(const std::wstring& path) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    // The path is recorded before creation is tried, and create_directories errors are dropped, so
    // the record exists even if nothing was created.
    m_created.push_back(path);
  }
  std::error_code ec;
  std::filesystem::create_directories(ToFsPath(path), ec);
}

void NativeServices::CreateGameFolder(const std::wstring& path) { CreateFolderWithParents(path); }

void NativeServices::SetProtectionAnswer(FolderProtection answer) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_protection = answer;
}

std::vector<std::wstring> NativeServices::FoldersProtected() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_protected;
}

// Each request is recorded, and every path gets the same configured answer.
FolderProtection NativeServices::ProtectGameFolder(const std::wstring& path) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_protected.push_back(path);
  return m_protection;
}

FileFault NativeServices::RemoveFile(const std::wstring& path) {
  // A locked or held path reports InUse before the disk is touched.
  if (Locked(path)) return FileFault::InUse;
  return RemoveOneFile(path);
}

void NativeServices::ThrowFromFetch(int count) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_throwFetch = count;
}

void NativeServices::ThrowFromRename(int count) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_throwRename = count;
}

FileFault NativeServices::RenameFile(const std::wstring& from, const std::wstring& to) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    // Each call throws while the count is positive and lowers it by one: after ThrowFromRename(2),
    // two renames throw and the third proceeds. The throw comes before the lock check.
    if (m_throwRename > 0 && m_throwRename-- > 0) throw std::runtime_error("rename failed unexpectedly");
  }
  if (Locked(from) || Locked(to)) return FileFault::InUse;
  return RenameOneFile(from, to);
}

bool NativeServices::CopyOneFile(const std::wstring& from, const std::wstring& to) {
  std::error_code ec;
  // An existing destination is overwritten; any error gives false.
  std::filesystem::copy_file(ToFsPath(from), ToFsPath(to), std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

bool NativeServices::FetchToFile(const std::wstring& url, const std::wstring& path, const RetryWait& wait) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_throwFetch > 0 && m_throwFetch-- > 0) throw std::runtime_error("fetch failed unexpectedly");
  }
  // Each call makes a new transport, applies the kManifestFetchMs limit and passes the caller's
  // wait through unchanged.
  return FetchManifest(*MakeHttpTransport(), url, path, kManifestFetchMs, wait);
}

std::unique_ptr<IHttpTransport> NativeServices::MakeTransport() { return MakeHttpTransport(); }

// Only records the URL; nothing is opened.
void NativeServices::OpenInBrowser(const std::wstring& url) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_browser.push_back(url);
}

void NativeServices::OpenFolder(const std::wstring& path) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_opened.push_back(path);
}

// Owns the open FILE and closes it on destruction, then drops its path from the owner's held set.
// It keeps a reference to the owner, so it must be destroyed before the owner is.
class NativeServices::HeldFile final : public IHeldFile {
 public:
  HeldFile(NativeServices& owner, std::wstring path, std::FILE* file)
      : m_owner(owner), m_path(std::move(path)), m_file(file) {}
  ~HeldFile() override {
    std::fclose(m_file);
    m_owner.Release(m_path);
  }
  std::optional<std::size_t> Read(unsigned char* buffer, std::size_t size) override {
    const std::size_t got = std::fread(buffer, 1, size, m_file);
    // Zero bytes without the error flag means end of file and is returned as 0; nullopt only when
    // the error flag is set.
    if (got == 0 && std::ferror(m_file)) return std::nullopt;
    return got;
  }
  // Launches through the owner with the held path as the program, so the record shows whether the
  // file was held at launch time.
  bool StartProgram(const std::wstring& commandLine) override { return m_owner.StartHeld(m_path, commandLine); }

 private:
  NativeServices& m_owner;
  const std::wstring m_path;
  std::FILE* const m_file;
};

FileHold NativeServices::HoldFile(const std::wstring& path) {
  {
    // Held by another program; a file held here may be held once more, as
    // two opens that share reading may be.
    std::lock_guard<std::mutex> l(m_mutex);
    // Only external locks refuse here; a path already in the held set may be held again.
    if (m_locked.count(path) != 0) return FileHold{nullptr, FileFault::InUse};
  }
  const std::filesystem::path fsPath = ToFsPath(path);
  std::error_code ec;
  // A symlink is refused as Other before anything follows it, and a folder is refused as Folder.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(fsPath, ec))) return FileHold{nullptr, FileFault::Other};
  if (std::filesystem::is_directory(fsPath, ec)) return FileHold{nullptr, FileFault::Folder};
  std::FILE* file = std::fopen(fsPath.c_str(), "rb");
  if (!file) return FileHold{nullptr, FileFault::Other};
  {
    std::lock_guard<std::mutex> l(m_mutex);
    // The path enters the held set only after fopen succeeds, so failed holds leave nothing to
    // release.
    m_held.insert(path);
  }
  return FileHold{std::make_unique<HeldFile>(*this, path, file), FileFault::None};
}

void NativeServices::Release(const std::wstring& path) {
  std::lock_guard<std::mutex> l(m_mutex);
  const auto it = m_held.find(path);
  // A path not in the held set is ignored; otherwise the single entry found is erased.
  if (it != m_held.end()) m_held.erase(it);
}

bool NativeServices::StartHeld(const std::wstring& program, const std::wstring& commandLine) {
  std::lock_guard<std::mutex> l(m_mutex);
  // Whether the program was held is taken now, under the lock, so it reflects holds still open at
  // launch.
  m_launches.push_back(Launch{program, commandLine, m_held.count(program) != 0});
  return m_launchOk;
}

std::optional<std::wstring> NativeServices::BrowseForFolder() {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_browseAnswer;
}

// The requested time is counted even when the sleep is real. The real sleep runs outside the lock,
// so other threads can use the services meanwhile.
void NativeServices::Sleep(unsigned milliseconds) {
  bool fast;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_slept += milliseconds;
    fast = m_fastSleep;
    // A sleep that returns at once still lets the clock pass, so that what
    // waits by the clock (retries, their patience) ends without real time.
    if (fast) m_tick += milliseconds;
  }
  if (!fast) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool NativeServices::SleepUnlessStopped(unsigned milliseconds, const StopToken& stop) {
  // A stop already requested returns at once and counts no time.
  if (stop.Requested()) return true;
  bool fast;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    fast = m_fastSleep;
    if (fast) {
      m_slept += milliseconds;
      m_tick += milliseconds;
    }
  }
  // In fast mode the full time has been counted and the tick advanced; the result is whether a
  // stop was requested by now.
  if (fast) return stop.Requested();
  const auto start = std::chrono::steady_clock::now();
  const bool stopped = stop.WaitFor(milliseconds);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::lock_guard<std::mutex> l(m_mutex);
  // A real wait counts elapsed time capped at the request: asking 500 and stopping after 120 adds
  // 120, and a clock reading of 503 adds 500. Unlike the fast path, it does not advance the tick.
  m_slept += std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(ms.count()));
  return stopped;
}

std::uint32_t NativeServices::TickCount() {
  std::lock_guard<std::mutex> l(m_mutex);
  // With auto tick on, each call advances 1000 first: from 0, calls return 1000, then 2000. The
  // unsigned counter wraps on overflow.
  if (m_autoTick) m_tick += 1000;
  return m_tick;
}

void NativeServices::SetUnixTime(std::optional<std::uint64_t> seconds) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_unixTime = seconds;
}

std::uint64_t NativeServices::UnixTime() {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    // A configured time overrides the system clock.
    if (m_unixTime) return *m_unixTime;
  }
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before the epoch gives 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace cv
