// One listed file's transfer on its own, against the publisher test server
// and real files: what a run returns (its kind, the file it names and why)
// and what it leaves on disk, and that a later run goes on where the last
// one ended.
#include "transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "download/http_transport.h"
#include "tests/native/publisher_suite.h"
#include "tests/native/test_server.h"
#include "tests/native/test_server_process.h"
#include "workflow_fixture.h"

namespace cvtest {
namespace {

namespace fs = std::filesystem;

// The file operations, with files held open as another program holds them.
class HoldingFileOps final : public cv::IFileOps {
 public:
  std::set<std::wstring> held;
  cv::FileFault RemoveFile(const std::wstring& path) override {
    return held.count(path) != 0 ? cv::FileFault::InUse : cv::RemoveOneFile(path);
  }
  cv::FileFault RenameFile(const std::wstring& from, const std::wstring& to) override {
    if (held.count(from) != 0 || held.count(to) != 0) return cv::FileFault::InUse;
    return cv::RenameOneFile(from, to);
  }
};

struct CountingObserver final : cv::IFileObserver {
  bool cancelled = false;
  int emptied = 0;
  int running = 0;  // transfers begun and not ended
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t, std::uint64_t) override {}
  bool IsCancelled() override { return cancelled; }
  void FileEmptied() override { ++emptied; }
  void TransferBegins() override { ++running; }
  void TransferEnded() override { --running; }
  bool EndNow() override { return false; }
};

class FileTransferTest : public PublisherSuite {
 public:
  void SetUp() override {
    PublisherSuite::SetUp();
    if (HasFatalFailure()) return;
    folder_ = MakeTempFolder("ft");
    ASSERT_FALSE(folder_.empty());
    downloader_.reset();
    transport_ = cv::MakeHttpTransport();
    downloader_.emplace(*transport_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  // The listed file `name` with the digest of `listed`, its size known or not.
  cv::ListedFile Listed(const std::string& name, const std::string& listed, bool sizeKnown = true) const {
    cv::ListedFile f;
    f.url = W(Url() + "/ft/" + name);
    f.folder = folder_.wstring() + L"/";
    f.localPath = f.folder + W(name);
    f.digest = Md5Hex(listed);
    if (sizeKnown) f.size = listed.size();
    return f;
  }
  void Serve(const std::string& name, const std::string& bytes) const { WriteAll(Root() / "ft" / name, bytes); }
  std::size_t Gets(const std::string& name) const {
    std::size_t n = 0;
    for (const LoggedRequest& r : RequestsFor(Url(), "/ft/" + name)) n += r.method == "GET" ? 1 : 0;
    return n;
  }
  cv::FileResult Run(cv::FileTransfer& transfer) {
    const cv::FileResult r = transfer.Run(
        cv::TransferMeans{*downloader_, sink_, observer_, files_, cv::PatchMeans{threads_, {}, 1}});
    EXPECT_EQ(observer_.running, 0) << "every transfer begun has ended";
    return r;
  }

  fs::path folder_;
  std::unique_ptr<cv::IHttpTransport> transport_;
  std::optional<cv::HttpDownloader> downloader_;
  cv::HashingSink sink_;
  cv::ThreadPool threads_;
  HoldingFileOps files_;
  CountingObserver observer_;
};

cv::FilesBeside beside(const cv::ListedFile& f) { return cv::FilesBesideOf(f.localPath); }

// The file a result names.
enum class Named { Nothing, Final, Partial, Sidecar };

// One run from a state on disk and on the server.
struct RunCase {
  const char* name;
  std::function<void(FileTransferTest& t, cv::ListedFile& f, HoldingFileOps& files, CountingObserver& o)> arrange;
  cv::FileResult::Kind kind;
  Named named;
  cv::FileFault fault;
  bool placed;         // the final file holds the listed bytes
  bool partialLeft;    // a partial file is left
  bool failureGiven;   // the result says whether and when to try again
  int emptied;         // partial files taken back
};

}  // namespace

TEST_F(FileTransferTest, WhatOneRunReturnsAndLeavesTable) {
  using K = cv::FileResult::Kind;
  using F = cv::FileFault;
  const std::string listed = TestContent(300 * 1024, 3);
  const std::string other = TestContent(listed.size(), 4);
  const RunCase cases[] = {
      {"nothing on disk", [](auto&, auto&, auto&, auto&) {}, K::Placed, Named::Nothing, F::None, true, false, false, 0},
      {"a partial file of the listed bytes is continued",
       [&](auto&, auto& f, auto&, auto&) { WriteAll(fs::path(beside(f).partial), listed.substr(0, 1000)); },
       K::Placed, Named::Nothing, F::None, true, false, false, 0},
      {"kept bytes of another version fail and the file comes whole at once",
       [&](auto&, auto& f, auto&, auto&) { WriteAll(fs::path(beside(f).partial), other.substr(0, 1000)); },
       K::Placed, Named::Nothing, F::None, true, false, false, 1},
      {"bytes fetched whole that fail the digest",
       [&](auto& t, auto&, auto&, auto&) { t.Serve("a.bin", other); }, K::Stale, Named::Nothing, F::None, false,
       false, false, 1},
      {"another size on the server",
       [&](auto& t, auto&, auto&, auto&) { t.Serve("a.bin", listed + "x"); }, K::Stale, Named::Nothing, F::None,
       false, true, true, 0},
      {"missing on the server", [](auto& t, auto&, auto&, auto&) { fs::remove(t.Root() / "ft" / "a.bin"); },
       K::Network, Named::Nothing, F::None, false, true, true, 0},
      {"an old copy held open by another program",
       [&](auto&, auto& f, auto& files, auto&) {
         WriteAll(fs::path(f.localPath), other);
         f.otherCopy = true;
         files.held.insert(f.localPath);
       },
       K::Blocked, Named::Final, F::InUse, false, false, false, 0},
      {"a verified partial file held open at the rename",
       [](auto&, auto& f, auto& files, auto&) { files.held.insert(beside(f).partial); }, K::Blocked, Named::Partial,
       F::InUse, false, true, false, 0},
      {"a partial file that is a link",
       [](auto& t, auto& f, auto&, auto&) {
         WriteAll(t.folder_ / "elsewhere", "kept");
         fs::create_symlink(t.folder_ / "elsewhere", fs::path(beside(f).partial));
       },
       K::Blocked, Named::Partial, F::Other, false, true, false, 0},
      {"a folder where the sidecar goes",
       [](auto&, auto& f, auto&, auto&) {
         f.size.reset();  // a file of no known size keeps a sidecar
         fs::create_directories(fs::path(beside(f).sidecar));
       },
       K::FileFailed, Named::Sidecar, F::Folder, false, false, false, 0},
      {"asked to stop", [](auto&, auto&, auto&, auto& o) { o.cancelled = true; }, K::Stopped, Named::Nothing, F::None,
       false, false, false, 0},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    files_.held.clear();
    observer_.cancelled = false;
    observer_.emptied = 0;
    Serve("a.bin", listed);
    cv::ListedFile f = Listed("a.bin", listed);
    c.arrange(*this, f, files_, observer_);
    const cv::FilesBeside b = beside(f);
    cv::FileTransfer transfer(f);
    const cv::FileResult r = Run(transfer);

    EXPECT_EQ(r.kind, c.kind);
    const std::wstring named[] = {L"", f.localPath, b.partial, b.sidecar};
    EXPECT_EQ(r.path, named[static_cast<int>(c.named)]);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.failure.has_value(), c.failureGiven);
    EXPECT_EQ(ReadAll(fs::path(f.localPath)) == listed, c.placed);
    EXPECT_EQ(transfer.Placed(), c.placed);
    EXPECT_EQ(fs::exists(fs::symlink_status(fs::path(b.partial))), c.partialLeft);
    EXPECT_EQ(observer_.emptied, c.emptied);
    if (c.placed) {
      EXPECT_EQ(r.digest, f.digest);
      EXPECT_TRUE(r.stamp.has_value());
      EXPECT_FALSE(fs::exists(fs::path(b.sidecar)));
    }
    if (c.kind == K::Blocked && c.named == Named::Final) EXPECT_EQ(ReadAll(fs::path(f.localPath)), other);
    if (c.named == Named::Partial && c.fault == F::Other) EXPECT_EQ(ReadAll(folder_ / "elsewhere"), "kept");
    if (c.named == Named::Partial && c.fault == F::InUse) EXPECT_EQ(ReadAll(fs::path(b.partial)), listed);
  }
}

// A run that ended at the rename leaves the file verified: the next run
// renames it without a request.
TEST_F(FileTransferTest, ALaterRunGoesOnWhereTheLastEnded) {
  const std::string listed = TestContent(200 * 1024, 5);
  Serve("b.bin", listed);
  const cv::ListedFile f = Listed("b.bin", listed);
  cv::FileTransfer transfer(f);
  files_.held.insert(cv::FilesBesideOf(f.localPath).partial);
  ASSERT_EQ(Run(transfer).kind, cv::FileResult::Blocked);
  ASSERT_EQ(Gets("b.bin"), 1u);
  files_.held.clear();
  const cv::FileResult r = Run(transfer);
  EXPECT_EQ(r.kind, cv::FileResult::Placed);
  EXPECT_EQ(Gets("b.bin"), 1u);
  EXPECT_EQ(ReadAll(fs::path(f.localPath)), listed);
  // A placed file stays placed; its stamp went to the record once.
  const cv::FileResult again = Run(transfer);
  EXPECT_EQ(again.kind, cv::FileResult::Placed);
  EXPECT_FALSE(again.stamp.has_value());
}

// A file whose bytes fetched whole failed the digest is fetched whole again
// by the next run, from byte 0.
TEST_F(FileTransferTest, AfterStaleTheNextRunFetchesTheFileWhole) {
  const std::string listed = TestContent(200 * 1024, 6);
  Serve("c.bin", TestContent(listed.size(), 7));
  const cv::ListedFile f = Listed("c.bin", listed);
  cv::FileTransfer transfer(f);
  ASSERT_EQ(Run(transfer).kind, cv::FileResult::Stale);
  Serve("c.bin", listed);
  ASSERT_TRUE(ClearLog(Url()));
  EXPECT_EQ(Run(transfer).kind, cv::FileResult::Placed);
  EXPECT_EQ(ReadAll(fs::path(f.localPath)), listed);
  const std::vector<LoggedRequest> sent = RequestsFor(Url(), "/ft/c.bin");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
}

}  // namespace cvtest
