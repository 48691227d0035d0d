// The weak rolling checksum's arithmetic, shared by the block map (which
// computes it per block) and the matcher (which rolls it over a whole old
// file in its own tight loop).
//
// It is a polynomial hash modulo 2^64 over a fixed table of random 64-bit
// values, one per byte value:
//   H(x[0..n)) = sum T[x[j]] * P^(n-1-j)
// and the checksum is its upper 32 bits, where every byte of the window has
// had its say through the carries. Unlike rsync's two sums it tells apart
// windows that hold the same bytes in another order, and unlike a 32-bit
// cyclic (buzhash) table hash it does not collapse to one value on periodic
// data whose period divides 32 (a run of zeros, a repeated 4-byte pattern)
// when the window length is a multiple of 64, as every block size here is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv::block_checksum {

inline constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;  // odd

struct ByteTable {
  std::uint64_t v[256];
};

constexpr ByteTable MakeByteTable() {
  ByteTable t{};
  std::uint64_t s = 0x6376626C6F636B73ull;  // a fixed seed: the table is part of the format
  for (auto& e : t.v) {
    // splitmix64
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    e = z ^ (z >> 31);
  }
  return t;
}

inline constexpr ByteTable kByteValues = MakeByteTable();

constexpr std::uint64_t Power(std::uint64_t base, std::uint64_t e) {
  std::uint64_t r = 1;
  while (e != 0) {
    if (e & 1) r *= base;
    base *= base;
    e >>= 1;
  }
  return r;
}

constexpr std::uint32_t Fold(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

// H over data[0, n), with eight interleaved chains so that the multiplies
// overlap instead of waiting on each other.
inline std::uint64_t Hash(const unsigned char* data, std::size_t n) {
  constexpr std::uint64_t P = kMultiplier;
  constexpr std::uint64_t P8 = Power(P, 8);
  const std::uint64_t* T = kByteValues.v;
  std::uint64_t h = 0;
  std::size_t i = 0;
  if (n >= 64) {
    std::uint64_t l0 = 0, l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0, l6 = 0, l7 = 0;
    for (; i + 8 <= n; i += 8) {
      l0 = l0 * P8 + T[data[i]];
      l1 = l1 * P8 + T[data[i + 1]];
      l2 = l2 * P8 + T[data[i + 2]];
      l3 = l3 * P8 + T[data[i + 3]];
      l4 = l4 * P8 + T[data[i + 4]];
      l5 = l5 * P8 + T[data[i + 5]];
      l6 = l6 * P8 + T[data[i + 6]];
      l7 = l7 * P8 + T[data[i + 7]];
    }
    // Lane k holds the bytes at i = k (mod 8) with the powers of a window
    // 7 - k bytes shorter.
    h = l0;
    h = h * P + l1;
    h = h * P + l2;
    h = h * P + l3;
    h = h * P + l4;
    h = h * P + l5;
    h = h * P + l6;
    h = h * P + l7;
  }
  for (; i < n; ++i) h = h * P + T[data[i]];
  return h;
}

// One step of a window of length n: `outFactor` is P^n.
inline std::uint64_t Roll(std::uint64_t h, std::uint64_t outFactor, unsigned char out, unsigned char in) {
  return h * kMultiplier + (kByteValues.v[in] - kByteValues.v[out] * outFactor);
}

}  // namespace cv::block_checksum
