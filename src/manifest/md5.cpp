// MD5 as published in RFC 1321. The block function is written out step by
// step with the message words loaded once per block, so that the compiler
// keeps the four state words in registers; on little-endian machines a word
// is loaded with one memcpy.

#include "manifest/md5.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "platform/fs.h"

namespace cv {
namespace {

// Reads four bytes as a little-endian word whatever the host's order. memcpy avoids an unaligned
// or type-punned load, and the shifted form builds the same value byte by byte on other hosts.
inline std::uint32_t LoadLe32(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
}

// Writes v lowest byte first on every host, so the length field and the digest come out in MD5's
// byte order.
inline void StoreLe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The four auxiliary functions. F selects with fewer operations than the
// textbook form; G's two terms never share a bit, so they are added in two
// independent steps (see STEP_G), which shortens the dependency chain.
#define CV_MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define CV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define CV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each step adds the message word, the constant and the auxiliary function of the other three
// registers to the first register, rotates that sum left by s and adds b; only that one register
// changes.
#define CV_MD5_STEP(f, a, b, c, d, x, k, s) \
  do {                                      \
    (a) += (x) + (k) + f((b), (c), (d));    \
    (a) = std::rotl((a), (s)) + (b);        \
  } while (0)

#define CV_MD5_STEP_G(a, b, c, d, x, k, s) \
  do {                                     \
    (a) += (x) + (k) + ((c) & ~(d));       \
    (a) += (b) & (d);                      \
    (a) = std::rotl((a), (s)) + (b);       \
  } while (0)

// Compresses `blocks` consecutive 64-byte blocks at p and leaves the chained result in state;
// blocks of 0 leaves state as it was. The caller must supply 64 * blocks readable bytes.
void Transform(std::uint32_t state[4], const unsigned char* p, std::size_t blocks) {
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];

  for (; blocks != 0; --blocks, p += 64) {
    // All sixteen words are loaded before the rounds because each one is read four times, once per
    // round, each round in a different order.
    const std::uint32_t x0 = LoadLe32(p + 0), x1 = LoadLe32(p + 4), x2 = LoadLe32(p + 8),
                        x3 = LoadLe32(p + 12), x4 = LoadLe32(p + 16), x5 = LoadLe32(p + 20),
                        x6 = LoadLe32(p + 24), x7 = LoadLe32(p + 28), x8 = LoadLe32(p + 32),
                        x9 = LoadLe32(p + 36), x10 = LoadLe32(p + 40), x11 = LoadLe32(p + 44),
                        x12 = LoadLe32(p + 48), x13 = LoadLe32(p + 52), x14 = LoadLe32(p + 56),
                        x15 = LoadLe32(p + 60);
    // The state at the start of the block is kept so the rounds' result can be added back to it
    // after round four; without that sum the blocks would not chain.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    // Round 1.
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x0, 0xd76aa478u, 7);
    // Passing the registers in the rotated order d, a, b, c stands in for shifting the four words
    // after each step, so no values move between steps.
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x1, 0xe8c7b756u, 12);
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x2, 0x242070dbu, 17);
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x3, 0xc1bdceeeu, 22);
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x4, 0xf57c0fafu, 7);
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x5, 0x4787c62au, 12);
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x6, 0xa8304613u, 17);
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x7, 0xfd469501u, 22);
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x8, 0x698098d8u, 7);
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x9, 0x8b44f7afu, 12);
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x10, 0xffff5bb1u, 17);
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x11, 0x895cd7beu, 22);
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x12, 0x6b901122u, 7);
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x13, 0xfd987193u, 12);
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x14, 0xa679438eu, 17);
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x15, 0x49b40821u, 22);

    // Round 2.
    CV_MD5_STEP_G(a, b, c, d, x1, 0xf61e2562u, 5);
    // Round two reads the words at (1 + 5i) mod 16: 1, 6, 11, 0, 5 and so on.
    CV_MD5_STEP_G(d, a, b, c, x6, 0xc040b340u, 9);
    CV_MD5_STEP_G(c, d, a, b, x11, 0x265e5a51u, 14);
    CV_MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aau, 20);
    CV_MD5_STEP_G(a, b, c, d, x5, 0xd62f105du, 5);
    CV_MD5_STEP_G(d, a, b, c, x10, 0x02441453u, 9);
    CV_MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681u, 14);
    CV_MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8u, 20);
    CV_MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6u, 5);
    CV_MD5_STEP_G(d, a, b, c, x14, 0xc33707d6u, 9);
    CV_MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87u, 14);
    CV_MD5_STEP_G(b, c, d, a, x8, 0x455a14edu, 20);
    CV_MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905u, 5);
    CV_MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8u, 9);
    CV_MD5_STEP_G(c, d, a, b, x7, 0x676f02d9u, 14);
    CV_MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8au, 20);

    // Round 3.
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x5, 0xfffa3942u, 4);
    // Round three reads the words at (5 + 3i) mod 16: 5, 8, 11, 14, 1 and so on.
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x8, 0x8771f681u, 11);
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x11, 0x6d9d6122u, 16);
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x14, 0xfde5380cu, 23);
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x1, 0xa4beea44u, 4);
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x4, 0x4bdecfa9u, 11);
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x7, 0xf6bb4b60u, 16);
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x10, 0xbebfbc70u, 23);
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x13, 0x289b7ec6u, 4);
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x0, 0xeaa127fau, 11);
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x3, 0xd4ef3085u, 16);
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x6, 0x04881d05u, 23);
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x9, 0xd9d4d039u, 4);
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x12, 0xe6db99e5u, 11);
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x15, 0x1fa27cf8u, 16);
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x2, 0xc4ac5665u, 23);

    // Round 4.
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x0, 0xf4292244u, 6);
    // Round four reads the words at 7i mod 16: 0, 7, 14, 5, 12 and so on.
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x7, 0x432aff97u, 10);
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x14, 0xab9423a7u, 15);
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x5, 0xfc93a039u, 21);
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x12, 0x655b59c3u, 6);
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x3, 0x8f0ccc92u, 10);
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x10, 0xffeff47du, 15);
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x1, 0x85845dd1u, 21);
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x8, 0x6fa87e4fu, 6);
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x15, 0xfe2ce6e0u, 10);
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x6, 0xa3014314u, 15);
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x13, 0x4e0811a1u, 21);
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x4, 0xf7537e82u, 6);
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x11, 0xbd3af235u, 10);
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x2, 0x2ad7d2bbu, 15);
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x9, 0xeb86d391u, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }

  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef CV_MD5_STEP_G
#undef CV_MD5_STEP
#undef CV_MD5_I
#undef CV_MD5_H
#undef CV_MD5_F

// Deleter that lets unique_ptr close the stream on every return path, and also when an exception
// leaves the function.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Windows paths are wide, so there _wfopen takes path::c_str(); elsewhere c_str() is a narrow
// string for fopen. Binary mode keeps the bytes hashed identical to those on disk.
std::FILE* OpenForReading(const std::filesystem::path& p) {
#ifdef _WIN32
  return _wfopen(p.c_str(), L"rb");
#else
  return std::fopen(p.c_str(), "rb");
#endif
}

}  // namespace

// Must run before the first Md5Update. count counts the bytes fed, and block holds the bytes of an
// unfinished 64-byte block.
void Md5Init(Md5Context& ctx) {
  ctx.state[0] = 0x67452301u;
  ctx.state[1] = 0xefcdab89u;
  ctx.state[2] = 0x98badcfeu;
  ctx.state[3] = 0x10325476u;
  ctx.count = 0;
  std::memset(ctx.block, 0, sizeof ctx.block);
}

void Md5Update(Md5Context& ctx, const void* data, std::size_t n) {
  // An empty piece changes nothing, and returning here keeps a null data pointer away from memcpy.
  if (n == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  // Every full block is compressed as soon as it is complete, so count mod 64 is exactly how many
  // bytes wait in block.
  std::size_t used = static_cast<std::size_t>(ctx.count & 63u);
  ctx.count += n;

  // Tops up a partial block first. Example: with 60 bytes waiting and 10 fed, 4 complete the
  // block, which is compressed, and the other 6 go on below.
  if (used != 0) {
    std::size_t take = 64 - used;
    if (take > n) take = n;
    std::memcpy(ctx.block + used, p, take);
    used += take;
    p += take;
    n -= take;
    if (used < 64) return;
    Transform(ctx.state, ctx.block, 1);
  }
  // Whole blocks are compressed straight from the caller's data, without a copy.
  if (n >= 64) {
    const std::size_t blocks = n / 64;
    Transform(ctx.state, p, blocks);
    p += blocks * 64;
    n -= blocks * 64;
  }
  // What remains is under 64 bytes and goes to the front of block, matching the new count mod 64.
  if (n != 0) std::memcpy(ctx.block, p, n);
}

void Md5Final(Md5Context& ctx, unsigned char digest[16]) {
  // The message length in bits, modulo 2^64, as RFC 1321 prescribes.
  const std::uint64_t bits = ctx.count << 3;
  std::size_t used = static_cast<std::size_t>(ctx.count & 63u);

  // Padding begins with a single 1 bit, the byte 0x80, right after the message.
  ctx.block[used++] = 0x80;
  // The 8-byte length must fit in bytes 56 to 63 of the last block. With 55 bytes waiting, the
  // marker ends at 56 and one block suffices. With 56 or more it does not, so this block is
  // zero-filled and compressed, and the length goes in a fresh one.
  if (used > 56) {
    std::memset(ctx.block + used, 0, 64 - used);
    Transform(ctx.state, ctx.block, 1);
    used = 0;
  }
  std::memset(ctx.block + used, 0, 56 - used);
  // The bit count is stored low word first, each word little-endian.
  StoreLe32(ctx.block + 56, static_cast<std::uint32_t>(bits));
  StoreLe32(ctx.block + 60, static_cast<std::uint32_t>(bits >> 32));
  Transform(ctx.state, ctx.block, 1);

  // The digest is the four state words, A first, each written little-endian.
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx.state[i]);
  // Clears the buffered message bytes. The context keeps the finished state and needs Md5Init
  // before it hashes anything else.
  std::memset(ctx.block, 0, sizeof ctx.block);
}

// Resets ctx and feeds it each piece as the file is read, then passes the piece's size to onChunk
// when one is given. It does not finish the digest; the caller calls Md5Final or Md5FinalHex
// afterwards. The lambda reads buffer, the same one ReadFileInPieces fills.
HashFileResult HashFile(const std::wstring& path, Md5Context& ctx, unsigned char* buffer, std::size_t bufferSize,
                        const std::function<void(std::size_t)>& onChunk) {
  Md5Init(ctx);
  return ReadFileInPieces(path, buffer, bufferSize, [&](std::size_t got) {
    Md5Update(ctx, buffer, got);
    if (onChunk) onChunk(got);
  });
}

// Reads the file in pieces of at most bufferSize bytes into buffer, and calls onChunk with each
// piece's length before the next read overwrites it.
HashFileResult ReadFileInPieces(const std::wstring& path, unsigned char* buffer, std::size_t bufferSize,
                                const std::function<void(std::size_t)>& onChunk) {
  // A missing or empty buffer is reported like a file that cannot be opened.
  if (buffer == nullptr || bufferSize == 0) return HashFileResult::CannotOpen;
  // The try covers the reads as well, so anything onChunk throws, other than bad_alloc, also ends
  // as CannotOpen.
  try {
    const std::filesystem::path fsPath = ToFsPath(path);
    std::error_code ec;
    // A folder opens for reading on some systems; it is not a file to digest.
    if (std::filesystem::is_directory(fsPath, ec)) return HashFileResult::CannotOpen;
    std::unique_ptr<std::FILE, FileCloser> file(OpenForReading(fsPath));
    if (!file) return HashFileResult::CannotOpen;
    // Reads go straight into the caller's buffer; the stream's own one would add a copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    for (;;) {
      const std::size_t got = std::fread(buffer, 1, bufferSize, file.get());
      // A read that returns nothing is not passed on, so onChunk never sees zero.
      if (got != 0 && onChunk) onChunk(got);
      // A short count means the end of the file or a read error; either ends it.
      if (got < bufferSize) break;
    }
    // Pieces read before an error have already reached onChunk; only ferror tells a failed read
    // from a clean end.
    return std::ferror(file.get()) != 0 ? HashFileResult::ReadError : HashFileResult::Done;
  } catch (const std::bad_alloc&) {
    // Running out of memory goes on to the caller instead of being reported as a file that cannot
    // be opened.
    throw;
  } catch (...) {
    // Path conversion can throw for names the system cannot express.
    return HashFileResult::CannotOpen;
  }
}

// Returns 0 with the digest written. Returns -1 when digest is null, the read buffer cannot be
// allocated, the file cannot be opened or anything throws.
int Md5File(const std::wstring& path, Md5Context& ctx, unsigned char* digest) {
  if (digest == nullptr) return -1;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kMd5ReadBufferSize]);
  if (!buffer) return -1;
  try {
    if (HashFile(path, ctx, buffer.get(), kMd5ReadBufferSize) == HashFileResult::CannotOpen) return -1;
  } catch (...) {
    return -1;
  }
  Md5Final(ctx, digest);
  return 0;
}

// Finishes ctx, which must be reinitialized before reuse, and returns the 32 hex digits without
// the terminator that DigestToHex writes.
std::string Md5FinalHex(Md5Context& ctx) {
  unsigned char digest[16];
  Md5Final(ctx, digest);
  char text[33];
  DigestToHex(digest, text);
  return std::string(text, 32);
}

// Each byte becomes two lowercase digits, high nibble first: 0x3a gives "3a". text needs room for
// 33 chars.
void DigestToHex(const unsigned char digest[16], char text[33]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  text[32] = '\0';
}

// Compares exactly 32 chars with memcmp, so both texts must use the same case; the sign orders
// them byte by byte.
int CompareDigest(const char* a, const char* b) { return std::memcmp(a, b, 32); }

}  // namespace cv
