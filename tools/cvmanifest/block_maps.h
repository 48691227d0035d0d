// The block maps cvmanifest writes beside the game files (patch/block_map.h
// has their format): which files get one, with which block sizes, and how a
// map found beside a file is checked against the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patch/block_map.h"

namespace cv {

inline constexpr std::uint64_t kDefaultBlockMapMin = 4ull * 1024 * 1024;
// The program asks for the map of no smaller file: a map of one would never be read.
inline constexpr std::uint64_t kLeastBlockMapMin = 1024ull * 1024;
// The suffix of a map's name, as wide text (manifest/entry_names.h: kBlockMapEnding).
inline constexpr wchar_t kBlockMapSuffixW[] = L".cvblocks";

struct BlockMapSettings {
  bool enabled = true;
  std::uint64_t minSize = kDefaultBlockMapMin;  // files of at least this many bytes get a map
  std::uint32_t blockSize = kDefaultBlockSize;
  std::uint32_t subBlockSize = kDefaultSubBlockSize;
};

// A count of bytes as given on the command line: decimal digits, optionally
// followed by K, M or G (KiB, MiB, GiB; either case). Nothing for anything
// else, zero and counts beyond 2^50.
std::optional<std::uint64_t> ParseByteCount(const std::wstring& text);

// "4 MiB", "64 KiB", "1000000 bytes": a count as the tool's messages write it.
std::wstring ByteCountText(std::uint64_t bytes);

// The settings from the options of make (each nothing when not given);
// nothing, with `error` naming the option and what it must be, for a value
// that is no count, a threshold below kLeastBlockMapMin, sizes that a map
// cannot have, or sizes given together with `none` (--no-block-maps).
std::optional<BlockMapSettings> ReadBlockMapSettings(const std::optional<std::wstring>& minSize,
                                                     const std::optional<std::wstring>& blockSize,
                                                     const std::optional<std::wstring>& subBlockSize, bool none,
                                                     std::wstring& error);

// The problems of the map `found` (named `name` in the lines) against
// `actual`, the map made from the file's bytes with the same block sizes:
// its length, its MD5, and every block and sub-block that differs (counted,
// with the first of each). Empty when the map describes the file.
std::vector<std::wstring> CompareBlockMaps(const std::wstring& name, const BlockMap& found, const BlockMap& actual);

}  // namespace cv
