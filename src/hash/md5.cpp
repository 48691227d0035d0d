// MD5 (RFC 1321) fed in pieces of any size, one stream at a time or several
// side by side, and its digest text. The block functions are in
// md5_transform.cpp, the reading of files in md5_file.cpp.

#include "hash/md5.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hash/md5_transform.h"

namespace cv {
namespace {

using md5_blocks::LanesFor;
using md5_blocks::LanesFunctions;
using md5_blocks::Transform;

inline void StoreLe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

void Md5Init(Md5Context& ctx) {
  ctx.state[0] = 0x67452301u;
  ctx.state[1] = 0xefcdab89u;
  ctx.state[2] = 0x98badcfeu;
  ctx.state[3] = 0x10325476u;
  ctx.count = 0;
  std::memset(ctx.block, 0, sizeof ctx.block);
}

void Md5Update(Md5Context& ctx, const void* data, std::size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t used = static_cast<std::size_t>(ctx.count & 63u);
  ctx.count += n;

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
  if (n >= 64) {
    const std::size_t blocks = n / 64;
    Transform(ctx.state, p, blocks);
    p += blocks * 64;
    n -= blocks * 64;
  }
  if (n != 0) std::memcpy(ctx.block, p, n);
}

Md5SideBySide Md5BestSideBySide() {
  static const Md5SideBySide best = LanesFor(Md5SideBySide::Avx512).four ? Md5SideBySide::Avx512
                                    : LanesFor(Md5SideBySide::Avx2).four ? Md5SideBySide::Avx2
                                    : LanesFor(Md5SideBySide::Sse2).four ? Md5SideBySide::Sse2
                                                                         : Md5SideBySide::OneByOne;
  return best;
}

bool Md5SideBySideAvailable(Md5SideBySide way) {
  return way == Md5SideBySide::OneByOne || LanesFor(way).four != nullptr;
}

std::size_t Md5StreamsAtOnce(Md5SideBySide way) {
  const LanesFunctions lanes = LanesFor(way);
  return lanes.eight ? 8 : lanes.four ? 4 : 1;
}

void Md5UpdateSideBySide(const Md5Stream* streams, std::size_t count, Md5SideBySide way) {
  const LanesFunctions lanes = LanesFor(way);
  // What each stream has left to feed after its unfinished block is
  // completed: whole blocks go side by side, the rest one by one.
  struct Left {
    Md5Context* ctx;
    const unsigned char* p;
    std::size_t blocks;
  };
  Left left[kMd5MaxSideBySide];
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Md5Stream& s = streams[i];
    const auto* p = static_cast<const unsigned char*>(s.data);
    std::size_t n = s.size;
    const auto used = static_cast<std::size_t>(s.ctx->count & 63u);
    if (used != 0 || lanes.four == nullptr || waiting == kMd5MaxSideBySide) {
      // Up to its block boundary (or all of it) the usual way.
      const std::size_t head = lanes.four == nullptr || waiting == kMd5MaxSideBySide ? n : std::min(n, 64 - used);
      Md5Update(*s.ctx, p, head);
      p += head;
      n -= head;
    }
    if (n >= 64) {
      // Counted now, hashed below.
      const std::size_t whole = n / 64 * 64;
      left[waiting++] = Left{s.ctx, p, n / 64};
      s.ctx->count += whole;
      p += whole;
      n -= whole;
    }
    // Less than a block: Md5Update only keeps it as the unfinished block.
    Md5Update(*s.ctx, p, n);
  }
  // Four or eight at a time while two or more streams have blocks left (a
  // missing stream's lane hashes a copy of another into a scratch state).
  while (waiting >= 2) {
    const bool eight = waiting > 4 && lanes.eight != nullptr;
    const std::size_t width = eight ? 8 : 4;
    const std::size_t together = std::min(waiting, width);
    std::size_t blocks = left[0].blocks;
    for (std::size_t i = 1; i < together; ++i) blocks = std::min(blocks, left[i].blocks);
    std::uint32_t scratch[8][4];
    std::uint32_t* states[8];
    const unsigned char* in[8];
    for (std::size_t i = 0; i < width; ++i) {
      if (i < together) {
        states[i] = left[i].ctx->state;
        in[i] = left[i].p;
      } else {
        std::memcpy(scratch[i], left[0].ctx->state, sizeof scratch[i]);
        states[i] = scratch[i];
        in[i] = left[0].p;
      }
    }
    (eight ? lanes.eight : lanes.four)(states, in, blocks);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting; ++i) {
      if (i < together) {
        left[i].p += blocks * 64;
        left[i].blocks -= blocks;
      }
      if (left[i].blocks != 0) left[kept++] = left[i];
    }
    waiting = kept;
  }
  if (waiting == 1) Transform(left[0].ctx->state, left[0].p, left[0].blocks);
}

void Md5Final(Md5Context& ctx, unsigned char digest[16]) {
  // The message length in bits, modulo 2^64, as RFC 1321 prescribes.
  const std::uint64_t bits = ctx.count << 3;
  std::size_t used = static_cast<std::size_t>(ctx.count & 63u);

  ctx.block[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx.block + used, 0, 64 - used);
    Transform(ctx.state, ctx.block, 1);
    used = 0;
  }
  std::memset(ctx.block + used, 0, 56 - used);
  StoreLe32(ctx.block + 56, static_cast<std::uint32_t>(bits));
  StoreLe32(ctx.block + 60, static_cast<std::uint32_t>(bits >> 32));
  Transform(ctx.state, ctx.block, 1);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx.state[i]);
  std::memset(ctx.block, 0, sizeof ctx.block);
}

std::string Md5FinalHex(Md5Context& ctx) {
  unsigned char digest[16];
  Md5Final(ctx, digest);
  char text[33];
  DigestToHex(digest, text);
  return std::string(text, 32);
}

void DigestToHex(const unsigned char digest[16], char text[33]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  text[32] = '\0';
}

int CompareDigest(const char* a, const char* b) { return std::memcmp(a, b, 32); }

}  // namespace cv
