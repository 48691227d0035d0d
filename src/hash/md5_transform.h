// The block functions of MD5, shared by the files of this library only: one
// stream's whole blocks, and several streams' blocks side by side in the
// lanes of a vector register (Md5UpdateSideBySide, md5.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/md5.h"

namespace cv::md5_blocks {

// Hashes the `blocks` whole 64-byte blocks at `p` into `state`.
void Transform(std::uint32_t state[4], const unsigned char* p, std::size_t blocks);

// Hashes `blocks` whole blocks of each of four (or eight) streams: stream i
// from in[i] into state[i].
using LanesFunction = void (*)(std::uint32_t* const state[], const unsigned char* const in[], std::size_t blocks);

// A way's functions for four and for eight streams (nothing where it has none).
struct LanesFunctions {
  LanesFunction four = nullptr;
  LanesFunction eight = nullptr;
};
LanesFunctions LanesFor(Md5SideBySide way);

}  // namespace cv::md5_blocks
