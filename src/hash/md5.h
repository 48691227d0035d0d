// MD5 (RFC 1321) of memory blocks and of whole files, and the 32-character
// lowercase hexadecimal digest text that the update manifest uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace cv {

// Running state of one MD5 computation. `count` is the number of input bytes
// fed so far; `block` holds the bytes of an unfinished 64-byte block.
struct Md5Context {
  std::uint32_t state[4];
  std::uint64_t count;
  unsigned char block[64];
};

// Size of the read buffer that Md5File allocates for each call.
inline constexpr std::size_t kMd5ReadBufferSize = 4u * 1024u * 1024u;

void Md5Init(Md5Context& ctx);
void Md5Update(Md5Context& ctx, const void* data, std::size_t n);
// Several MD5 computations fed at once, each with its own bytes: the same
// as Md5Update(*ctx, data, size) for each stream in turn (the contexts must
// be distinct), but where two or more streams have whole 64-byte blocks to
// hash from a block boundary, they are hashed side by side in the lanes of
// one vector register: four at a time with SSE2, at about 1.3 times one
// stream's pace; eight with AVX2 (about 2.6 times) or AVX-512 (about 3.4
// times; four at a time 1.7 times).
struct Md5Stream {
  Md5Context* ctx;
  const void* data;
  std::size_t size;
};
// Of one call, the streams after the first kMd5MaxSideBySide go one by one.
inline constexpr std::size_t kMd5MaxSideBySide = 8;
// The ways of hashing side by side: the best this processor has unless the
// caller names one (a way the processor lacks goes one by one).
enum class Md5SideBySide { OneByOne, Sse2, Avx2, Avx512 };
Md5SideBySide Md5BestSideBySide();
bool Md5SideBySideAvailable(Md5SideBySide way);
// How many streams the way hashes at once (1, 4 or 8): fewer streams take
// about as long, more go in turn.
std::size_t Md5StreamsAtOnce(Md5SideBySide way = Md5BestSideBySide());
void Md5UpdateSideBySide(const Md5Stream* streams, std::size_t count, Md5SideBySide way = Md5BestSideBySide());

// Writes the 16 digest bytes; the context must be initialised again before reuse.
void Md5Final(Md5Context& ctx, unsigned char digest[16]);

// Digest of the whole file at `path` (a Windows-form wide path). Returns 0 on
// success; -1 when the file cannot be opened (a folder included), `digest` is
// null or the read buffer cannot be allocated, and then `digest` is left as it
// was. `ctx` is initialised afresh on every call. A read error in the middle of
// the file ends the reading: the digest then covers the bytes read until then.
int Md5File(const std::wstring& path, Md5Context& ctx, unsigned char* digest);

// How HashFile ended.
enum class HashFileResult {
  Done,        // every byte of the file was fed
  CannotOpen,  // not a file that can be opened for reading (a folder included)
  ReadError,   // a read failed in the middle: the bytes read until then were fed
};

// Feeds the whole file at `path` to `ctx` (initialised afresh) through the
// caller's buffer, and calls `onChunk` (when given) with the size of each
// piece after it has been fed. The caller finishes with Md5Final.
HashFileResult HashFile(const std::wstring& path, Md5Context& ctx, unsigned char* buffer, std::size_t bufferSize,
                        const std::function<void(std::size_t)>& onChunk = {});

// Reads the whole file at `path` as HashFile does, without an MD5: calls
// `onChunk` with the size of each piece read into the caller's buffer.
HashFileResult ReadFileInPieces(const std::wstring& path, unsigned char* buffer, std::size_t bufferSize,
                                const std::function<void(std::size_t)>& onChunk);

// Finishes `ctx` (Md5Final) and gives the digest as its 32-digit text.
std::string Md5FinalHex(Md5Context& ctx);

// Writes the 16 bytes as 32 lowercase hexadecimal digits and a NUL.
void DigestToHex(const unsigned char digest[16], char text[33]);

// Compares exactly the first 32 bytes of two digest texts, byte for byte and
// case-sensitively; 0 when they are equal. Bytes after the 32nd are never read.
int CompareDigest(const char* a, const char* b);

}  // namespace cv
