/*
 * Tests the MD5 routines by hashing known and generated inputs several ways and checking that
 * every path gives the same lowercase hex digest. Covered paths are one whole update, pieces of
 * varying size, streams fed side by side through each available processor way, and files read from
 * disk. The hex formatting and digest comparison helpers are also tested. Generated bytes come
 * from a fixed-seed generator, so the single-update result can serve as the expected value where
 * no published digest exists. File tests get a fresh temporary directory in SetUp and delete it in
 * TearDown.
 */
#include "hash/md5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace cv {
namespace {

namespace fs = std::filesystem;

// Hashes the n bytes in a single Md5Update call. text holds 33 chars because DigestToHex writes 32
// digits plus a NUL.
std::string HexOfUpdate(const void* data, std::size_t n) {
  Md5Context ctx;
  Md5Init(ctx);
  Md5Update(ctx, data, n);
  unsigned char digest[16];
  Md5Final(ctx, digest);
  char text[33];
  DigestToHex(digest, text);
  return text;
}

// Feeds `data` in pieces whose sizes cycle through `sizes`.
std::string HexOfChunkedUpdate(const std::string& data, const std::vector<std::size_t>& sizes) {
  Md5Context ctx;
  Md5Init(ctx);
  std::size_t pos = 0;
  // i only picks the next size cyclically; the loop stops once pos reaches the end, so empty data
  // leads to no Md5Update call at all.
  for (std::size_t i = 0; pos < data.size(); ++i) {
    // Clamps the last piece to what remains: 10 bytes with sizes {3, 61} are fed as 3, then
    // min(61, 7) = 7.
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
    Md5Update(ctx, data.data() + pos, n);
    pos += n;
  }
  unsigned char digest[16];
  Md5Final(ctx, digest);
  char text[33];
  DigestToHex(digest, text);
  return text;
}

std::string PseudoRandomBytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    // A 32-bit linear congruential step that wraps modulo 2^32 through unsigned overflow. The top
    // byte is taken because the low bits of such a generator repeat with short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class Md5FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's writable buffer is
    // passed; ASSERT_NE aborts the test if no directory was made.
    std::string tmpl = (fs::temp_directory_path() / "cv_md5_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::wstring Write(const std::string& name, const std::string& bytes,
                     std::size_t chunk = 0) {
    const fs::path p = m_dir / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // chunk 0 means a single write: 5 bytes give chunk 6, so the loop writes all 5 at once. Empty
    // bytes skip the loop and leave an empty, truncated file.
    if (chunk == 0) chunk = bytes.size() + 1;
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
      out.write(bytes.data() + pos,
                static_cast<std::streamsize>(std::min(chunk, bytes.size() - pos)));
    }
    out.close();
    // Checked after close so that a failed flush also marks the stream as failed.
    EXPECT_TRUE(out) << p;
    return p.wstring();
  }

  std::string HexOfFile(const std::wstring& path) {
    Md5Context ctx;
    // Zeroed so that a failed Md5File still yields a defined hex string to compare.
    unsigned char digest[16] = {};
    EXPECT_EQ(Md5File(path, ctx, digest), 0) << fs::path(path);
    char text[33];
    DigestToHex(digest, text);
    return text;
  }

  fs::path m_dir;
};

struct KnownDigest {
  const char* input;
  const char* hex;
};

// The test suite of RFC 1321, appendix A.5.
constexpr KnownDigest kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Splitting into pieces of 3 and 61 bytes makes pieces straddle MD5's 64-byte block boundaries.
TEST(Md5Test, Rfc1321SuiteInOneUpdateAndByteByByte) {
  for (const auto& k : kRfc1321Suite) {
    SCOPED_TRACE(k.input);
    const std::string in = k.input;
    EXPECT_EQ(HexOfUpdate(in.data(), in.size()), k.hex);
    EXPECT_EQ(HexOfChunkedUpdate(in, {1}), k.hex);
    EXPECT_EQ(HexOfChunkedUpdate(in, {3, 61}), k.hex);
  }
}

TEST(Md5Test, MillionAsInOddPiecesAndPaddingBoundaries) {
  const std::string million(1000000, 'a');
  const char* expected = "7707d6ae4e027c70eea2a935c2296f21";
  EXPECT_EQ(HexOfUpdate(million.data(), million.size()), expected);
  // Piece sizes just below, at and above one and two 64-byte blocks force partial blocks to be
  // carried over between calls.
  EXPECT_EQ(HexOfChunkedUpdate(million, {1, 63, 64, 65, 127, 4099, 100003}), expected);

  // Lengths around the padding boundary (55/56/63/64/65 bytes) must agree
  // however the input is split.
  for (std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    // Seeding with n gives each length different content.
    const std::string data = PseudoRandomBytes(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(HexOfChunkedUpdate(data, {1}), HexOfUpdate(data.data(), data.size())) << n;
    EXPECT_EQ(HexOfChunkedUpdate(data, {7, 50}), HexOfUpdate(data.data(), data.size())) << n;
  }
}

// Streams fed side by side end exactly as each fed alone, whichever way the
// processor has: whole blocks side by side, unfinished blocks before and
// after, streams that run out before the others, more streams than lanes.
TEST(Md5Test, SideBySideEndsAsEachStreamAlone) {
  // before[i] bytes go through plain Md5Update; each entry of calls then gives stream i a piece of
  // size call[i] in one side-by-side call.
  struct Case {
    const char* name;
    std::vector<std::size_t> before;              // per stream, fed alone first
    std::vector<std::vector<std::size_t>> calls;  // per call, each stream's piece
  };
  const std::vector<Case> cases = {
      {"one stream", {0}, {{4096}}},
      {"four equal", {0, 0, 0, 0}, {{65536, 65536, 65536, 65536}}},
      {"unequal whole blocks", {0, 0, 0, 0}, {{64, 128, 6400, 64000}}},
      {"unfinished blocks", {3, 0, 63, 64}, {{1000, 4096, 65, 1}, {63, 1, 4000, 129}}},
      {"two and three", {0, 0, 0}, {{4096, 64, 0}, {128, 0, 640}}},
      {"empty and short", {0, 5, 0, 0}, {{0, 10, 63, 4096}}},
      {"five, then two run out", {0, 0, 0, 0, 0}, {{4096, 64, 4096, 128, 4096}, {640, 0, 64, 0, 6400}}},
      {"eight streams", {0, 1, 2, 3, 4, 5, 6, 7},
       {{8192, 4096, 64, 640, 8192, 1, 8191, 8256}, {64, 64, 64, 64, 64, 64, 64, 64}}},
      {"more than the most at once", std::vector<std::size_t>(11, 0),
       {std::vector<std::size_t>{4096, 128, 4096, 64, 4096, 4096, 200, 4096, 4096, 64, 4160}}},
  };
  for (const Md5SideBySide way :
       {Md5SideBySide::OneByOne, Md5SideBySide::Sse2, Md5SideBySide::Avx2, Md5SideBySide::Avx512}) {
    // Ways this processor cannot run are skipped, so only some ways run on a given machine.
    if (!Md5SideBySideAvailable(way)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", way " << static_cast<int>(way));
      const std::size_t n = c.before.size();
      std::vector<std::string> data(n);
      std::vector<std::size_t> fed(n);
      std::vector<Md5Context> ctx(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t total = c.before[i];
        for (const auto& call : c.calls) total += call[i];
        // Each stream's data is exactly before plus all its pieces long, with a distinct seed i +
        // 1.
        data[i] = PseudoRandomBytes(total, static_cast<std::uint32_t>(i + 1));
        Md5Init(ctx[i]);
        Md5Update(ctx[i], data[i].data(), c.before[i]);
        fed[i] = c.before[i];
      }
      for (const auto& call : c.calls) {
        std::vector<Md5Stream> streams;
        for (std::size_t i = 0; i < n; ++i) {
          // fed[i] is the offset already consumed, so each call continues stream i where the
          // previous one stopped, including zero-length pieces.
          streams.push_back({&ctx[i], data[i].data() + fed[i], call[i]});
          fed[i] += call[i];
        }
        Md5UpdateSideBySide(streams.data(), streams.size(), way);
      }
      for (std::size_t i = 0; i < n; ++i) {
        // count must equal the total bytes fed across plain and side-by-side updates.
        EXPECT_EQ(ctx[i].count, data[i].size()) << "stream " << i;
        EXPECT_EQ(Md5FinalHex(ctx[i]), HexOfUpdate(data[i].data(), data[i].size())) << "stream " << i;
      }
    }
  }
}

TEST_F(Md5FileTest, Rfc1321SuiteFromFilesWithOneContextForAll) {
  Md5Context ctx;  // reused: each call starts afresh
  int i = 0;
  for (const auto& k : kRfc1321Suite) {
    SCOPED_TRACE(k.input);
    // Distinct names rfc0, rfc1, ... so each input gets its own file.
    const std::wstring path = Write("rfc" + std::to_string(i++), k.input);
    unsigned char digest[16];
    ASSERT_EQ(Md5File(path, ctx, digest), 0);
    char text[33];
    DigestToHex(digest, text);
    EXPECT_STREQ(text, k.hex);
  }
}

TEST_F(Md5FileTest, SizesAroundTheReadBufferAndLargeFiles) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t writeChunk;
  };
  // Sizes at, one above and one below kMd5ReadBufferSize hit the file reader's refill boundary.
  // The large case is also written in odd 100003-byte writes.
  const Case cases[] = {
      {"empty", 0, 0},
      {"one_buffer", kMd5ReadBufferSize, 0},
      {"one_buffer_plus_one", kMd5ReadBufferSize + 1, 0},
      {"one_buffer_minus_one", kMd5ReadBufferSize - 1, 0},
      {"large_odd_chunks", 3 * kMd5ReadBufferSize + 12347, 100003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = PseudoRandomBytes(c.size, static_cast<std::uint32_t>(c.size));
    const std::wstring path = Write(c.name, data, c.writeChunk);
    EXPECT_EQ(HexOfFile(path), HexOfUpdate(data.data(), data.size()));
  }
}

TEST_F(Md5FileTest, WindowsFormPathIsMappedToTheNativeOne) {
  fs::create_directory(m_dir / "sub");
  Write("sub/f.bin", "abc");
  // Appends a backslash-separated tail to the native directory; the test expects Md5File to reach
  // the same file and return the digest of "abc".
  const std::wstring windowsForm = m_dir.wstring() + L"\\sub\\f.bin";
  EXPECT_EQ(HexOfFile(windowsForm), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5FileTest, UnopenableOrMissingBufferLeavesDigestUntouched) {
  const std::wstring existing = Write("x", "abc");
  fs::create_directory(m_dir / "folder");
  // A missing file, a directory and an empty path, each expected to return -1.
  const std::wstring unopenable[] = {
      (m_dir / "missing.bin").wstring(),
      (m_dir / "folder").wstring(),
      L"",
  };
  for (const auto& path : unopenable) {
    SCOPED_TRACE(fs::path(path).string());
    Md5Context ctx;
    unsigned char digest[16];
    // The 0xAB sentinel reveals any byte Md5File writes on failure.
    std::memset(digest, 0xAB, sizeof digest);
    EXPECT_EQ(Md5File(path, ctx, digest), -1);
    for (unsigned char b : digest) EXPECT_EQ(b, 0xAB);
  }
  Md5Context ctx;
  // A null digest buffer yields -1 even when the file opens.
  EXPECT_EQ(Md5File(existing, ctx, nullptr), -1);
}

TEST(Md5Test, DigestToHexWritesTwoLowercaseDigitsPerByte) {
  const unsigned char digest[16] = {0x00, 0x01, 0x0f, 0x10, 0xab, 0xff, 0x7a, 0x09,
                                    0x90, 0xa0, 0x0a, 0xcd, 0xef, 0x05, 0x50, 0x00};
  // Two spare bytes so text[33], past the NUL, can be checked as untouched.
  char text[34];
  std::memset(text, 'X', sizeof text);
  DigestToHex(digest, text);
  EXPECT_STREQ(text, "00010f10abff7a0990a00acdef055000");
  EXPECT_EQ(text[33], 'X');  // nothing past the NUL
}

TEST(Md5Test, CompareDigestLooksAtExactly32BytesCaseSensitively) {
  const char* lower = "900150983cd24fb0d6963f7d28e17f72";
  // Exactly 32 bytes with no NUL: reading further would be caught by ASan.
  auto exact = std::make_unique<char[]>(32);
  std::memcpy(exact.get(), lower, 32);
  EXPECT_EQ(CompareDigest(exact.get(), lower), 0);

  const std::string withTail1 = std::string(lower) + "\r\nrest";
  const std::string withTail2 = std::string(lower) + "zzz";
  // Both strings share their first 32 chars and differ only after them, so a 0 result shows that
  // nothing beyond 32 is compared.
  EXPECT_EQ(CompareDigest(withTail1.c_str(), withTail2.c_str()), 0);

  // Uppercase digits, a differing last char and a differing first char must each give nonzero.
  EXPECT_NE(CompareDigest(lower, "900150983CD24FB0D6963F7D28E17F72"), 0);
  EXPECT_NE(CompareDigest(lower, "900150983cd24fb0d6963f7d28e17f7A"), 0);
  EXPECT_NE(CompareDigest(lower, "000150983cd24fb0d6963f7d28e17f72"), 0);

  // 33 bytes hold the 32 zero digits plus the NUL.
  const char zeros[33] = "00000000000000000000000000000000";
  EXPECT_NE(CompareDigest(lower, zeros), 0);
}

}  // namespace
}  // namespace cv
