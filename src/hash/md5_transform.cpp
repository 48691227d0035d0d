// MD5's block function as published in RFC 1321, for one stream and for
// several side by side. It is written out step by step with the message
// words loaded once per block, so that the compiler keeps the four state
// words in registers; on little-endian machines a word is loaded with one
// memcpy.

#include "hash/md5_transform.h"

#include <bit>
#include <cstring>

// Several streams side by side in the lanes of a vector register: on x86
// with GCC (both builds: the 32-bit one requires SSE2).
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define CV_MD5_HAS_LANES 1
#else
#define CV_MD5_HAS_LANES 0
#endif

namespace cv::md5_blocks {
namespace {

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

// The four auxiliary functions. F selects with fewer operations than the
// textbook form; G's two terms never share a bit, so they are added in two
// independent steps (see STEP_G), which shortens the dependency chain.
// Every macro here works on one 32-bit word and, unchanged, on a vector of
// four (one word of each of four streams): the compiler makes a rotation
// instruction of CV_MD5_ROTL wherever the processor has one.
#define CV_MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define CV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define CV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define CV_MD5_ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))

#define CV_MD5_STEP(f, a, b, c, d, x, k, s) \
  do {                                      \
    (a) += (x) + (k) + f((b), (c), (d));    \
    (a) = CV_MD5_ROTL((a), (s)) + (b);      \
  } while (0)

#define CV_MD5_STEP_G(a, b, c, d, x, k, s) \
  do {                                     \
    (a) += (x) + (k) + ((c) & ~(d));       \
    (a) += (b) & (d);                      \
    (a) = CV_MD5_ROTL((a), (s)) + (b);     \
  } while (0)

// The 64 steps of one block over the message words x0 to x15, from a, b, c, d.
#define CV_MD5_ROUNDS()                                     \
  do {                                                      \
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x0, 0xd76aa478u, 7);  \
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x1, 0xe8c7b756u, 12); \
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x2, 0x242070dbu, 17); \
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x3, 0xc1bdceeeu, 22); \
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x4, 0xf57c0fafu, 7);  \
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x5, 0x4787c62au, 12); \
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x6, 0xa8304613u, 17); \
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x7, 0xfd469501u, 22); \
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x8, 0x698098d8u, 7);  \
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x9, 0x8b44f7afu, 12); \
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x10, 0xffff5bb1u, 17); \
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x11, 0x895cd7beu, 22); \
    CV_MD5_STEP(CV_MD5_F, a, b, c, d, x12, 0x6b901122u, 7); \
    CV_MD5_STEP(CV_MD5_F, d, a, b, c, x13, 0xfd987193u, 12); \
    CV_MD5_STEP(CV_MD5_F, c, d, a, b, x14, 0xa679438eu, 17); \
    CV_MD5_STEP(CV_MD5_F, b, c, d, a, x15, 0x49b40821u, 22); \
                                                            \
    CV_MD5_STEP_G(a, b, c, d, x1, 0xf61e2562u, 5);          \
    CV_MD5_STEP_G(d, a, b, c, x6, 0xc040b340u, 9);          \
    CV_MD5_STEP_G(c, d, a, b, x11, 0x265e5a51u, 14);        \
    CV_MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aau, 20);         \
    CV_MD5_STEP_G(a, b, c, d, x5, 0xd62f105du, 5);          \
    CV_MD5_STEP_G(d, a, b, c, x10, 0x02441453u, 9);         \
    CV_MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681u, 14);        \
    CV_MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8u, 20);         \
    CV_MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6u, 5);          \
    CV_MD5_STEP_G(d, a, b, c, x14, 0xc33707d6u, 9);         \
    CV_MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87u, 14);         \
    CV_MD5_STEP_G(b, c, d, a, x8, 0x455a14edu, 20);         \
    CV_MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905u, 5);         \
    CV_MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8u, 9);          \
    CV_MD5_STEP_G(c, d, a, b, x7, 0x676f02d9u, 14);         \
    CV_MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8au, 20);        \
                                                            \
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x5, 0xfffa3942u, 4);  \
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x8, 0x8771f681u, 11); \
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x11, 0x6d9d6122u, 16); \
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x14, 0xfde5380cu, 23); \
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x1, 0xa4beea44u, 4);  \
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x4, 0x4bdecfa9u, 11); \
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x7, 0xf6bb4b60u, 16); \
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x10, 0xbebfbc70u, 23); \
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x13, 0x289b7ec6u, 4); \
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x0, 0xeaa127fau, 11); \
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x3, 0xd4ef3085u, 16); \
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x6, 0x04881d05u, 23); \
    CV_MD5_STEP(CV_MD5_H, a, b, c, d, x9, 0xd9d4d039u, 4);  \
    CV_MD5_STEP(CV_MD5_H, d, a, b, c, x12, 0xe6db99e5u, 11); \
    CV_MD5_STEP(CV_MD5_H, c, d, a, b, x15, 0x1fa27cf8u, 16); \
    CV_MD5_STEP(CV_MD5_H, b, c, d, a, x2, 0xc4ac5665u, 23); \
                                                            \
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x0, 0xf4292244u, 6);  \
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x7, 0x432aff97u, 10); \
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x14, 0xab9423a7u, 15); \
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x5, 0xfc93a039u, 21); \
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x12, 0x655b59c3u, 6); \
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x3, 0x8f0ccc92u, 10); \
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x10, 0xffeff47du, 15); \
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x1, 0x85845dd1u, 21); \
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x8, 0x6fa87e4fu, 6);  \
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x15, 0xfe2ce6e0u, 10); \
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x6, 0xa3014314u, 15); \
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x13, 0x4e0811a1u, 21); \
    CV_MD5_STEP(CV_MD5_I, a, b, c, d, x4, 0xf7537e82u, 6);  \
    CV_MD5_STEP(CV_MD5_I, d, a, b, c, x11, 0xbd3af235u, 10); \
    CV_MD5_STEP(CV_MD5_I, c, d, a, b, x2, 0x2ad7d2bbu, 15); \
    CV_MD5_STEP(CV_MD5_I, b, c, d, a, x9, 0xeb86d391u, 21); \
  } while (0)

}  // namespace

void Transform(std::uint32_t state[4], const unsigned char* p, std::size_t blocks) {
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];

  for (; blocks != 0; --blocks, p += 64) {
    const std::uint32_t x0 = LoadLe32(p + 0), x1 = LoadLe32(p + 4), x2 = LoadLe32(p + 8),
                        x3 = LoadLe32(p + 12), x4 = LoadLe32(p + 16), x5 = LoadLe32(p + 20),
                        x6 = LoadLe32(p + 24), x7 = LoadLe32(p + 28), x8 = LoadLe32(p + 32),
                        x9 = LoadLe32(p + 36), x10 = LoadLe32(p + 40), x11 = LoadLe32(p + 44),
                        x12 = LoadLe32(p + 48), x13 = LoadLe32(p + 52), x14 = LoadLe32(p + 56),
                        x15 = LoadLe32(p + 60);
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;
    CV_MD5_ROUNDS();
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

namespace {

#if CV_MD5_HAS_LANES
// Streams side by side: lane i of every vector is stream i. The words of
// four streams' blocks are loaded 16 bytes at a time and transposed, so
// that vector j holds word j of each; eight streams are two such fours.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));
typedef std::uint32_t Lanes8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void Transpose(const unsigned char* const p[4], int at, Lanes& w0, Lanes& w1,
                                             Lanes& w2, Lanes& w3) {
  Lanes r0, r1, r2, r3;
  std::memcpy(&r0, p[0] + at, 16);
  std::memcpy(&r1, p[1] + at, 16);
  std::memcpy(&r2, p[2] + at, 16);
  std::memcpy(&r3, p[3] + at, 16);
  const Lanes t0 = __builtin_shuffle(r0, r1, Lanes{0, 4, 1, 5});
  const Lanes t1 = __builtin_shuffle(r2, r3, Lanes{0, 4, 1, 5});
  const Lanes t2 = __builtin_shuffle(r0, r1, Lanes{2, 6, 3, 7});
  const Lanes t3 = __builtin_shuffle(r2, r3, Lanes{2, 6, 3, 7});
  w0 = __builtin_shuffle(t0, t1, Lanes{0, 1, 4, 5});
  w1 = __builtin_shuffle(t0, t1, Lanes{2, 3, 6, 7});
  w2 = __builtin_shuffle(t2, t3, Lanes{0, 1, 4, 5});
  w3 = __builtin_shuffle(t2, t3, Lanes{2, 3, 6, 7});
}

[[gnu::always_inline]] inline void Transpose(const unsigned char* const p[8], int at, Lanes8& w0, Lanes8& w1,
                                             Lanes8& w2, Lanes8& w3) {
  Lanes lo0, lo1, lo2, lo3, hi0, hi1, hi2, hi3;
  Transpose(p, at, lo0, lo1, lo2, lo3);
  Transpose(p + 4, at, hi0, hi1, hi2, hi3);
  w0 = __builtin_shufflevector(lo0, hi0, 0, 1, 2, 3, 4, 5, 6, 7);
  w1 = __builtin_shufflevector(lo1, hi1, 0, 1, 2, 3, 4, 5, 6, 7);
  w2 = __builtin_shufflevector(lo2, hi2, 0, 1, 2, 3, 4, 5, 6, 7);
  w3 = __builtin_shufflevector(lo3, hi3, 0, 1, 2, 3, 4, 5, 6, 7);
}

// `blocks` blocks of each of N streams, in vectors V of N lanes. Inlined
// into each of the processor variants below, which differ only in the
// width and the instructions the compiler may use. The rounds are one long
// chain of dependent steps, so a vector twice as wide hashes twice the
// streams in about the same time.
template <typename V, int N>
[[gnu::always_inline]] inline void TransformLanesBody(std::uint32_t* const state[], const unsigned char* const in[],
                                                      std::size_t blocks) {
  V a, b, c, d;
  const unsigned char* p[N];
  for (int i = 0; i < N; ++i) {
    a[i] = state[i][0];
    b[i] = state[i][1];
    c[i] = state[i][2];
    d[i] = state[i][3];
    p[i] = in[i];
  }
  for (; blocks != 0; --blocks) {
    V x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15;
    Transpose(p, 0, x0, x1, x2, x3);
    Transpose(p, 16, x4, x5, x6, x7);
    Transpose(p, 32, x8, x9, x10, x11);
    Transpose(p, 48, x12, x13, x14, x15);
    const V aa = a, bb = b, cc = c, dd = d;
    CV_MD5_ROUNDS();
    a += aa;
    b += bb;
    c += cc;
    d += dd;
    for (auto& q : p) q += 64;
  }
  for (int i = 0; i < N; ++i) {
    state[i][0] = a[i];
    state[i][1] = b[i];
    state[i][2] = c[i];
    state[i][3] = d[i];
  }
}

// SSE2, which every processor these builds run on has: four streams.
void TransformLanesSse2(std::uint32_t* const state[], const unsigned char* const in[], std::size_t blocks) {
  TransformLanesBody<Lanes, 4>(state, in, blocks);
}

// AVX2: eight streams in 256-bit vectors.
__attribute__((target("avx2"))) void TransformLanes8Avx2(std::uint32_t* const state[],
                                                         const unsigned char* const in[], std::size_t blocks) {
  TransformLanesBody<Lanes8, 8>(state, in, blocks);
}

// AVX-512 (VL) rotates in one instruction and does F, G and I in one
// ternary-logic instruction each: about 1.3 times SSE2's pace for four
// streams, and eight in 256-bit vectors at about the same pace per block.
__attribute__((target("avx512f,avx512vl"))) void TransformLanesAvx512(std::uint32_t* const state[],
                                                                       const unsigned char* const in[],
                                                                       std::size_t blocks) {
  TransformLanesBody<Lanes, 4>(state, in, blocks);
}
__attribute__((target("avx512f,avx512vl"))) void TransformLanes8Avx512(std::uint32_t* const state[],
                                                                        const unsigned char* const in[],
                                                                        std::size_t blocks) {
  TransformLanesBody<Lanes8, 8>(state, in, blocks);
}
#endif

}  // namespace

LanesFunctions LanesFor(Md5SideBySide way) {
#if CV_MD5_HAS_LANES
  // Asked once: every piece a hashing thread takes comes here.
  static const bool avx2 = [] {
    __builtin_cpu_init();  // idempotent; the static runtime's constructor may not have run it yet
    return __builtin_cpu_supports("avx2");
  }();
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  switch (way) {
    case Md5SideBySide::Sse2:
      return {TransformLanesSse2, nullptr};
    case Md5SideBySide::Avx2:
      if (avx2) return {TransformLanesSse2, TransformLanes8Avx2};
      return {};
    case Md5SideBySide::Avx512:
      if (avx512) return {TransformLanesAvx512, TransformLanes8Avx512};
      return {};
    case Md5SideBySide::OneByOne:
      return {};
  }
#else
  (void)way;
#endif
  return {};
}

#undef CV_MD5_STEP_G
#undef CV_MD5_STEP
#undef CV_MD5_ROUNDS
#undef CV_MD5_ROTL
#undef CV_MD5_I
#undef CV_MD5_H
#undef CV_MD5_F

}  // namespace cv::md5_blocks
