// The hashing sink's digest is the MD5 of exactly the bytes fed since the
// last Reset, whatever the chunks' sizes against its buffers.
#include "transfer/hashing_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "workflow_fixture.h"

namespace cvtest {
namespace {

constexpr std::size_t kBuf = cv::HashingSink::kBufferSize;

TEST(HashingSink, DigestOfTheBytesFedTable) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;  // sizes fed in turn; 0 stands for a Reset
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one byte", {1}},
      {"many small", std::vector<std::size_t>(3000, 7)},
      {"exactly one buffer", {kBuf}},
      {"a buffer and one byte", {kBuf, 1}},
      {"larger than every buffer together", {kBuf * cv::HashingSink::kBuffers * 2 + 13}},
      {"chunks across buffer edges", {kBuf - 1, 2, kBuf + 5, 3 * kBuf, 100}},
      {"reset in the middle", {kBuf * 3 + 17, 0, 4096, kBuf * 2}},
      {"reset with nothing fed after it", {kBuf * 5, 0}},
      {"reset before anything", {0, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::HashingSink sink;
    std::string hashed;  // the bytes since the last Reset
    std::uint32_t seed = 1;
    for (std::size_t n : c.chunks) {
      if (n == 0) {
        sink.Reset();
        hashed.clear();
        continue;
      }
      const std::string bytes = TestContent(n, seed++);
      sink.Feed(bytes.data(), bytes.size());
      hashed += bytes;
    }
    EXPECT_EQ(sink.Hex(), Md5Hex(hashed));
  }
}

// One sink serves one file after another: Reset after a digest starts anew,
// with the buffers and the thread of the files before.
TEST(HashingSink, ServesFileAfterFile) {
  cv::HashingSink sink;
  const std::size_t sizes[] = {kBuf * 4 + 3, 10, 0, kBuf * 9, kBuf};
  std::uint32_t seed = 7;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    sink.Reset();
    const std::string bytes = TestContent(n, seed++);
    sink.Feed(bytes.data(), bytes.size());
    EXPECT_EQ(sink.Hex(), Md5Hex(bytes));
  }
}

// The threads of this process as the kernel lists them.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

// A sink whose thread runs is dropped without its digest: the destructor
// joins it. Fed more than its buffers hold, the last Feed returns as it
// hands the sink's thread its last buffer, so the thread is at work when
// the sink is dropped; once the destructor has returned, no thread that
// came with the sink is left (one left running would hash freed buffers).
TEST(HashingSink, DestroyedWhileHashing) {
  const std::string bytes = TestContent(kBuf * (cv::HashingSink::kBuffers + 4), 5);
  // The runtime's own threads (a sanitizer's background thread) start with
  // the process's first thread: started here, they are not counted below.
  std::thread([] {}).join();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::set<std::string> before = ThreadIds();
    std::set<std::string> started;
    {
      cv::HashingSink sink;
      sink.Feed(bytes.data(), bytes.size());
      const std::set<std::string> during = ThreadIds();
      std::set_difference(during.begin(), during.end(), before.begin(), before.end(),
                          std::inserter(started, started.end()));
      EXPECT_FALSE(started.empty()) << "the sink hashes on a thread of its own";
    }
    // A joined thread may still be listed for the moment the kernel takes
    // to finish its exit; one that runs on stays listed.
    std::set<std::string> after = ThreadIds();
    for (int wait = 0; wait < 100 && std::any_of(started.begin(), started.end(), [&](const std::string& id) {
                         return after.count(id) != 0;
                       });
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after = ThreadIds();
    }
    for (const std::string& id : started) EXPECT_EQ(after.count(id), 0u) << "thread " << id << " outlived its sink";
  }
}

}  // namespace
}  // namespace cvtest
