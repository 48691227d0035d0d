#include "workflow/update_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "workflow/controller.h"
#include "workflow/digest_record.h"
#include "workflow/globals.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/worker.h"
#include "manifest/manifest_signature.h"
#include "manifest/md5.h"
#include "download/manifest_fetch.h"
#include "download/http_downloader.h"
#include "machineinfo/machine_info.h"
#include "platform/debug_log.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "workflow/ui_texts.h"

namespace cv {

SharedValue<std::shared_ptr<FileList>> g_fileList;

namespace {

// A check that ends the program: the message and whether the windows are
// hidden first (the UI thread shows it and ends the program).
struct CheckEnd {
  const wchar_t* message;
  bool hideWindows;
};

// Creates the folders of a relative path under the download folder, outer
// first. `known` holds the folders this check has already seen or made, so
// that each is tested once.
void CreateEntryFolders(const std::wstring& dir, const std::wstring& rel, std::set<std::wstring>& known) {
  for (std::size_t i = rel.find(L'\\'); i != std::wstring::npos; i = rel.find(L'\\', i + 1)) {
    std::wstring folder = dir + rel.substr(0, i + 1);
    if (known.count(folder) != 0) continue;
    if (!PathExists(folder)) MakeFolder(folder);
    known.insert(std::move(folder));
  }
}

// No disk holds a file, or a set of files, larger than this (1 PiB): a
// server that claims more is broken or lying.
constexpr std::uint64_t kLargestPlausibleSize = std::uint64_t{1} << 50;

// a + b, or the largest value when that does not fit.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The bytes that one entry, or all entries so far, add to the totals.
struct EntryTotals {
  std::uint64_t total = 0, present = 0, needed = 0;
  void Add(const EntryTotals& t) {
    total = SaturatingAdd(total, t.total);
    present = SaturatingAdd(present, t.present);
    needed = SaturatingAdd(needed, t.needed);
  }
};

// The read buffer of one check's digests: allocated once, used for every file.
struct HashBuffer {
  std::vector<unsigned char> bytes;
  HashBuffer() : bytes(kMd5ReadBufferSize) {}
};

// The digest text of a file as Md5File gives it: over the bytes that could
// be read; all zeros when the file cannot be opened.
void FileDigestText(const std::wstring& path, HashBuffer& buffer, char text[33]) {
  Md5Context ctx;
  unsigned char digest[16] = {};
  if (HashFile(path, ctx, buffer.bytes.data(), buffer.bytes.size()) != HashFileResult::CannotOpen) {
    Md5Final(ctx, digest);
  }
  DigestToHex(digest, text);
}

// What one check keeps while it goes through the files: the folder's
// digest record as it was, what this check verified, the hashing buffer and
// the folders it has seen.
struct LocalScan {
  DigestRecord known;
  DigestRecord verified;
  HashBuffer buffer;
  std::set<std::wstring> folders;
};

// What the disk says about one entry (everything but its size on the
// server). For a current file: its length on disk, which is its size on the
// server (the file has the listed digest), so that it needs no size query.
std::optional<std::uint64_t> EvaluateLocal(FileEntry& e, const std::wstring& dir, const std::wstring& rel,
                                           LocalScan& scan) {
  if (dir.empty()) {
    e.digestDiffers = e.partialStale = e.needsDownload = 1;
    return std::nullopt;
  }
  CreateEntryFolders(dir, rel, scan.folders);
  // The stamp is taken before the file is read: a change while it is read
  // shows as a changed stamp next time.
  const std::optional<FileStamp> stamp = StampOf(e.localPath);
  const bool exists = stamp || PathExists(e.localPath);
  if (exists) {
    std::optional<std::string> recorded;
    if (stamp) recorded = scan.known.Find(rel, *stamp);
    char text[33] = {};
    if (recorded) {
      std::memcpy(text, recorded->data(), 32);
    } else {
      FileDigestText(e.localPath, scan.buffer, text);
    }
    e.digestDiffers = CompareDigest(text, e.digest) != 0 ? 1 : 0;
    if (stamp && e.digestDiffers == 0) scan.verified.Set(rel, *stamp, std::string(text, 32));
  }
  const bool current = exists && e.digestDiffers == 0;
  e.needsDownload = current ? 0 : 1;
  // The sidecar matters only for a file to download (whether its partial
  // file may be resumed).
  if (!current) {
    if (std::optional<std::string> side = ReadFileHead(e.localPath + L".des", 32)) {
      char buf[32] = {};
      std::memcpy(buf, side->data(), side->size());
      e.partialStale = CompareDigest(buf, e.digest) != 0 ? 1 : 0;
    }
  }
  if (current && stamp) return stamp->size;
  return std::nullopt;
}

// Completes the decision with the entry's size on the server (nothing: the
// query failed, and the entry counts with the size 0). `totalSoFar` is the
// sum of the sizes of the entries before it: a size that would take the
// sum beyond any disk (kLargestPlausibleSize) counts as a failed query, so
// that no such claim ever reaches the free-space test.
EntryTotals DecideEntry(FileEntry& e, std::optional<std::uint64_t> remoteSize, std::uint64_t totalSoFar) {
  if (remoteSize && (totalSoFar > kLargestPlausibleSize || *remoteSize > kLargestPlausibleSize - totalSoFar)) {
    remoteSize.reset();
  }
  const bool sized = remoteSize.has_value();
  e.size = sized ? *remoteSize : 0;

  EntryTotals t;
  t.total = e.size;
  if (!e.needsDownload) {
    t.present = e.size;
  } else if (e.partialStale == 0 && e.digestDiffers == 0) {
    const std::uint64_t partial = FileLength(e.localPath + L".tmp").value_or(0);
    if (sized && partial > e.size) {
      // Longer than the file on the server: stale. The download deletes it
      // with its sidecar and fetches the whole file.
      e.partialStale = 1;
      t.needed = e.size;
    } else if (partial <= e.size) {
      t.present = partial;
      t.needed = e.size - partial;
    }
  } else {
    t.needed = e.size;
  }
  e.presentCounted = t.present;
  return t;
}

// The registry value, beside the folder value, that holds the newest signing
// time this program accepted for the configured `reg_key`.
std::wstring SigningTimeValueName() { return g_regValueName.Get() + L"_signed"; }

// The newest signing time accepted so far; 0 when none is recorded or the
// value is damaged (anything but 1 to 19 decimal digits of a valid time).
std::uint64_t AcceptedSigningTime(ISystemServices& sys) {
  const std::optional<std::wstring> text = sys.ReadSavedFolder(SigningTimeValueName());
  if (!text || text->empty() || text->size() > 19) return 0;
  std::uint64_t time = 0;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9') return 0;
    time = time * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return time <= kLatestSigningTime ? time : 0;
}

// With a publisher's key configured: fetches "<update address>.sig" and
// checks it against the exact bytes of both manifests, and its signing time
// against the newest one accepted before for this `reg_key` (an older one is
// a replay; the same one is a check again). A newer time is remembered. False
// when the key is malformed, the signature file is missing, malformed or
// wrong, or the time is older.
bool ManifestsSigned(ISystemServices& sys, const std::wstring& keyText, const std::wstring& updateUrl,
                     const std::wstring& updatePath, std::string_view updateBytes, std::string_view setupBytes) {
  const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(WideToUtf8(keyText));
  if (!key) return false;
  CheckStop();
  const std::wstring suffix(kSignatureSuffix, kSignatureSuffix + sizeof kSignatureSuffix - 1);
  const std::wstring sigPath = updatePath + suffix;
  if (!sys.FetchToFile(updateUrl + suffix, sigPath)) return false;
  const std::optional<std::string> signature = ReadFileHead(sigPath, kSignatureFileBytes + 1);
  sys.RemoveFile(sigPath);
  if (!signature) return false;
  const std::optional<std::uint64_t> signedAt = VerifyManifestPair(*key, updateBytes, setupBytes, *signature);
  if (!signedAt) return false;
  const std::uint64_t accepted = AcceptedSigningTime(sys);
  if (*signedAt < accepted) return false;
  if (*signedAt > accepted) sys.WriteSavedFolder(SigningTimeValueName(), std::to_wstring(*signedAt));
  return true;
}

// The size queries of one check. The check thread asks for an entry's size
// as soon as it finds that the entry must be downloaded, and goes on with the
// next file while up to kSizeQuerySlots queries run, each slot a thread with
// its own transport, started when a query finds no idle slot. Results are
// taken by entry. A query that a server limiting its connections turned
// away (503, 429, or no connection) is asked once more when all the others
// are done, by the check thread alone, after the Retry-After the answer
// named (at most kMaxRetryWaitMs). Past kDeadlineMs from the first query,
// the sizes not yet known count as unknown. The destructor stops the slots
// after their query in hand (each request has its own deadline) and joins them.
class SizeQueries {
 public:
  static constexpr std::size_t kSizeQuerySlots = 8;
  static constexpr std::uint32_t kMaxRetryWaitMs = 5000;
  static constexpr std::chrono::milliseconds kDeadlineMs{10 * 60 * 1000};

  // The download address of every entry, by entry.
  explicit SizeQueries(std::vector<std::wstring> urls)
      : m_urls(std::move(urls)), m_results(m_urls.size()), m_deadline(std::chrono::steady_clock::now() + kDeadlineMs) {
    m_threads.reserve(kSizeQuerySlots);
  }
  SizeQueries(const SizeQueries&) = delete;
  SizeQueries& operator=(const SizeQueries&) = delete;
  ~SizeQueries() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_cv.notify_all();
    for (std::thread& t : m_threads) t.join();
  }

  // Check thread: queues the query of entry i.
  void Ask(std::size_t i) {
    bool startSlot = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending.push_back(i);
      startSlot = m_pending.size() > m_idle && m_threads.size() < kSizeQuerySlots && !m_cannotStart;
      if (startSlot) ++m_alive;
    }
    m_cv.notify_all();
    if (!startSlot) return;
    try {
      m_threads.emplace_back([this] { Slot(); });
    } catch (const std::system_error&) {
      // The slots made so far (or the check thread) do the rest.
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_alive;
      m_cannotStart = true;
    }
  }

  // Check thread: the size of an asked entry; nothing when its query failed.
  // Waits for it, ending the check (CheckStop) when the program ends meanwhile.
  std::optional<std::uint64_t> Get(std::size_t i) {
    Result result;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      while (!m_results[i].done && m_alive > 0 && !PastDeadline()) {
        lock.unlock();
        CheckStop();
        lock.lock();
        m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_results[i].done || m_alive == 0; });
      }
      if (!m_results[i].done) {
        // No slot is left to ask (none could be made): the check thread asks,
        // unless the time for the sizes is over.
        m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), i), m_pending.end());
        if (PastDeadline()) return std::nullopt;
        lock.unlock();
        CheckStop();
        result = Query(Own(), i);
        if (!result.retryLater) return result.size;
        lock.lock();
      } else {
        result = m_results[i];
      }
      if (!result.retryLater) return result.size;
      // Turned away: once every other query is done, this one goes again alone.
      while (!(m_pending.empty() && m_idle == m_alive) && !PastDeadline()) {
        lock.unlock();
        CheckStop();
        lock.lock();
        m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_pending.empty() && m_idle == m_alive; });
      }
    }
    const std::uint32_t wait = std::min<std::uint32_t>(result.retryAfterSeconds.value_or(0), kMaxRetryWaitMs / 1000) * 1000;
    const std::uint32_t waited = Services().TickCount() - result.answeredTick;
    for (std::uint32_t left = waited < wait ? wait - waited : 0; left > 0;) {
      CheckStop();
      const std::uint32_t step = std::min<std::uint32_t>(left, 250);
      Services().Sleep(step);
      left -= step;
    }
    CheckStop();
    if (PastDeadline()) return std::nullopt;
    return Query(Own(), i).size;
  }

 private:
  struct Result {
    bool done = false;
    std::optional<std::uint64_t> size;
    bool retryLater = false;  // turned away; worth one more query
    std::optional<std::uint32_t> retryAfterSeconds;
    std::uint32_t answeredTick = 0;
  };

  bool PastDeadline() const { return std::chrono::steady_clock::now() >= m_deadline; }

  IHttpTransport& Own() {
    if (!m_own) m_own = Services().MakeTransport();
    return *m_own;
  }

  Result Query(IHttpTransport& transport, std::size_t i) {
    // A failed query gives this entry the size 0, never a size left over from another.
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t size = kUnknown;
    SizeQueryAnswer answer;
    Result r;
    if (QueryRemoteSize(transport, m_urls[i], size, &m_head, &answer) == DownloadOk && size != kUnknown) {
      r.size = size;
      return r;
    }
    r.retryLater = answer.retryLater;
    r.retryAfterSeconds = answer.retryAfterSeconds;
    r.answeredTick = Services().TickCount();
    return r;
  }

  // The next queued entry; nothing when the slot is to end.
  std::optional<std::size_t> Next() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_idle;
    m_cv.wait(lock, [&] { return m_quit || !m_pending.empty(); });
    --m_idle;
    if (m_quit || g_stopWorkers.load() || PastDeadline()) return std::nullopt;
    const std::size_t i = m_pending.front();
    m_pending.pop_front();
    return i;
  }

  void Slot() {
    try {
      std::unique_ptr<IHttpTransport> transport = Services().MakeTransport();
      while (std::optional<std::size_t> i = Next()) {
        Result r;
        try {
          r = Query(*transport, *i);
        } catch (const std::exception& x) {
          DebugLog(std::string("a size query failed unexpectedly: ") + x.what());
        }
        r.done = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results[*i] = r;
        m_cv.notify_all();
      }
    } catch (const std::exception& x) {
      DebugLog(std::string("a size query slot ended unexpectedly: ") + x.what());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_alive;
    m_cv.notify_all();
  }

  const std::vector<std::wstring> m_urls;
  HeadSupport m_head;  // a server that refuses HEAD is asked with GET for the rest of the check
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Result> m_results;    // guarded by m_mutex
  std::deque<std::size_t> m_pending;  // asked, not yet taken by a slot; guarded by m_mutex
  std::size_t m_alive = 0;          // slots started and not ended; guarded by m_mutex
  std::size_t m_idle = 0;           // slots waiting for a query; guarded by m_mutex
  bool m_quit = false;              // guarded by m_mutex
  bool m_cannotStart = false;       // guarded by m_mutex
  std::vector<std::thread> m_threads;     // the check thread's
  std::unique_ptr<IHttpTransport> m_own;  // the check thread's: queries no slot can take, and the second tries
  const std::chrono::steady_clock::time_point m_deadline;
};

void NotEnoughSpace(std::uint64_t needed, const std::wstring& updatePath) {
  IMainWindowSurface& ui = Ui();
  ISystemServices& sys = Services();
  g_downloadDir.Clear();
  ui.SetControlText(kFolderLabel, kNoFolderLabel);
  ui.EnableControl(kFolderButton, true);
  ui.EnableControl(kStartButton, true);
  ui.ShowControl(kStartButton, true);
  ui.ShowControl(kFolderButton, true);
  ui.SetControlText(kStatusLabel, L"");
  sys.RemoveFile(updatePath);
  g_autoStart = 0;
  g_checkDone = 0;
  g_totalBytes = 0;
  g_neededBytes = 0;
  ClearSavedFolder();

  if (g_autoPickedFolder.load()) {
    for (const std::wstring& root : sys.DriveRoots()) {
      if (root.empty()) break;
      if (!sys.IsFixedDrive(root)) continue;
      std::optional<std::uint64_t> free = sys.FreeBytes(root);
      if (!free || *free <= needed) continue;
      const std::wstring dir = root + g_dirName.Get() + L"\\";
      g_downloadDir.Set(dir);
      sys.CreateFolderWithParents(dir);
      ui.SetControlText(kFolderLabel, FolderLabelText(dir));
      g_autoPickedFolder = 0;
      StartCheckWorker();
      return;
    }
  }
  ui.ShowMessage(kNoSpaceChooseAnother, std::nullopt, BoxOwner::MainWindow, kMbOk);
}

}  // namespace

std::wstring InstallerCommand(const std::wstring& downloadDir, const InstallerLine& line) {
  std::wstring command = L"\"" + downloadDir + line.program + L"\"";
  if (!line.arguments.empty()) command += L" " + line.arguments;
  return command;
}

namespace {

// One check; an outcome when the program must end because of it.
std::optional<CheckEnd> RunCheck() {
  IMainWindowSurface& ui = Ui();
  ISystemServices& sys = Services();
  CheckStop();
  const std::wstring dir = g_downloadDir.Get();
  const std::wstring updatePath = dir + L"update.txt";
  const std::wstring setupPath = dir + L"setup.txt";

  if (!dir.empty() && !PathExists(dir)) {
    g_downloadDir.Clear();
    ClearSavedFolder();
    ui.SetControlText(kFolderLabel, kNoFolderLabel);
    ui.EnableControl(kFolderButton, true);
    ui.EnableControl(kStartButton, true);
    return std::nullopt;
  }

  auto list = std::make_shared<FileList>();
  g_totalBytes = 0;
  g_neededBytes = 0;
  g_presentBytes = 0;

  ui.EnableControl(kStartButton, false);
  ui.EnableControl(kFolderButton, false);
  ui.ShowControl(kStartButton, false);
  ui.SetControlText(kStatusLabel, kCheckingText);

  // Both manifests first, then their signature; each is read once into
  // memory, and what is verified is what is parsed.
  const std::wstring updateUrl = g_updateUrl.Get();
  CheckStop();
  if (!sys.FetchToFile(updateUrl, updatePath)) return CheckEnd{kManifestFailed, true};
  CheckStop();
  if (!sys.FetchToFile(g_setupUrl.Get(), setupPath)) return CheckEnd{kManifestFailed, true};
  const std::optional<std::string> setupBytes = ReadFileHead(setupPath, kManifestMaxBytes);
  if (!setupBytes) return CheckEnd{kManifestFailed, false};
  sys.RemoveFile(setupPath);
  // An update manifest that cannot be read is maintenance (unless it must be
  // verified, and then it fails as unverified).
  const std::optional<std::string> updateBytes = ReadFileHead(updatePath, kManifestMaxBytes);
  const std::wstring keyText = g_publicKey.Get();
  if (!keyText.empty() &&
      (!updateBytes || !ManifestsSigned(sys, keyText, updateUrl, updatePath, *updateBytes, *setupBytes))) {
    sys.RemoveFile(updatePath);
    return CheckEnd{kManifestFailed, true};
  }

  // The service flag comes first: maintenance is the answer whatever
  // setup.txt holds.
  if (!updateBytes) return CheckEnd{kMaintenance, true};
  UpdateManifestReader reader;
  reader.OpenBytes(*updateBytes);
  if (!reader.ReadServiceFlag()) return CheckEnd{kMaintenance, true};
  const std::string baseUrl = reader.ReadBaseUrl();
  g_baseUrl.Set(baseUrl);
  std::vector<UpdateManifestReader::Entry> lines;
  std::vector<std::wstring> listed;
  for (UpdateManifestReader::Entry line; reader.NextEntry(line);) {
    // The folder's digest record is never a game file.
    if (SameRelativePath(line.relWide, kDigestRecordName)) continue;
    listed.push_back(line.relWide);
    lines.push_back(std::move(line));
  }

  // A publisher's manifest lists at least the installer: one that lists no
  // file, or not the installer, is a broken fetch (an error page, a cut-off
  // transfer), never an empty game. Checked before anything is downloaded.
  const std::optional<InstallerLine> installer = ResolveInstallerLine(SetupTextFromBytes(*setupBytes), listed);
  if (!installer) return CheckEnd{kManifestFailed, true};
  g_setupCommand.Set(InstallerCommand(dir, *installer));

  std::vector<std::wstring> urls;
  urls.reserve(lines.size());
  for (const UpdateManifestReader::Entry& line : lines) urls.push_back(EntryDownloadUrl(baseUrl, line.relWide));
  EntryTotals sum;
  bool anyToDownload = false;
  {
    LocalScan scan;
    if (!dir.empty()) scan.known = DigestRecord::Load(dir);
    SizeQueries sizes(std::move(urls));  // joined at the end of this block, or when the check ends early
    // First the disk, file by file; the sizes of the files to download are
    // asked meanwhile. Then each entry is decided with its size, in order.
    list->reserve(lines.size());
    std::vector<std::optional<std::uint64_t>> sizeOnDisk(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const UpdateManifestReader::Entry& line = lines[i];
      CheckStop();
      FileEntry e;
      e.localPath = EntryLocalPath(dir, line.relWide);
      std::memcpy(e.digest, line.digest, sizeof e.digest);
      sizeOnDisk[i] = EvaluateLocal(e, dir, line.relWide, scan);
      if (!sizeOnDisk[i]) sizes.Ask(i);
      list->push_back(std::move(e));
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      CheckStop();
      FileEntry& e = (*list)[i];
      sum.Add(DecideEntry(e, sizeOnDisk[i] ? sizeOnDisk[i] : sizes.Get(i), sum.total));
      anyToDownload = anyToDownload || e.needsDownload != 0;
    }
    // What was verified now replaces the record (files no longer listed drop out).
    if (!dir.empty() && !(scan.verified == scan.known)) scan.verified.Save(dir);
  }
  g_fileList.Set(list);
  g_totalBytes = sum.total;
  g_presentBytes = sum.present;
  g_neededBytes = sum.needed;
  CheckStop();

  // Nothing left means no listed file needs a download (not merely 0 bytes).
  if (!anyToDownload) {
    ui.SetControlText(kStatusLabel, kCompleteText);
    ui.SetStartPictures(kInstallPictures);
    g_allDone = 1;
  } else if (!dir.empty()) {
    // A free-space query that fails does not stop the download: a full
    // disk then shows as a failed write.
    std::optional<std::uint64_t> free = sys.FreeBytes(dir);
    if (free && *free <= sum.needed) {
      NotEnoughSpace(sum.needed, updatePath);
      return std::nullopt;
    }
  }

  if (!dir.empty()) ui.SetControlText(kFolderLabel, FolderLabelText(dir));
  if (g_allDone.load()) {
    ui.ShowControl(kFolderButton, false);
    ui.EnableControl(kFolderButton, false);
    ui.SetProgressPos(100);
    ui.SetControlText(kPercentLabel, L"100%");
  } else {
    ui.ShowControl(kFolderButton, true);
    ui.EnableControl(kFolderButton, true);
    ui.SetControlText(kStatusLabel, L"");
  }
  ui.ShowControl(kStartButton, true);
  ui.EnableControl(kStartButton, true);
  sys.RemoveFile(updatePath);
  g_checkDone = 1;
  if (!g_allDone.load() && g_autoStart.load()) ui.RunStartCommand();
  return std::nullopt;
}

}  // namespace

void UpdateCheckThread() {
  if (std::optional<CheckEnd> end = RunCheck()) Ui().EndProgram(end->message, end->hideWindows);
}

std::shared_ptr<Worker> StartCheckWorker() {
  return Worker::Start(UpdateCheckThread, [] { Ui().EndProgram(kManifestFailed, true); });
}

}  // namespace cv
