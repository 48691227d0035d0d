// Whole-file reads and writes of cvmanifest's own outputs: the manifests,
// their signatures and the block maps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cv {

// Writes `bytes` to "<target>.tmp" and renames it over `target`, so that a
// reader sees the old file or the new one, never a part. On failure nothing
// is left behind and `error` says what failed.
bool WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes, std::wstring& error);

// The two halves of WriteFileAtomically, for outputs that are all put in
// place together once every one is written: WriteTemporary writes
// "<target>.tmp" (nothing is left behind when it fails), CommitTemporary
// renames it over `target` (and removes it when that fails).
bool WriteTemporary(const std::filesystem::path& target, const std::string& bytes, std::wstring& error);
bool CommitTemporary(const std::filesystem::path& target, std::wstring& error);
// Removes "<target>.tmp", if it is there.
void RemoveTemporary(const std::filesystem::path& target);

// The whole content of a regular file; nothing when it is missing, is a
// folder, or cannot be read to its end.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace cv
