// The names of a game set as cvmanifest sees them: relative paths with
// backslashes between folders, the order they are listed in, which names can
// be listed at all, and native paths shown in messages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cv {

// The components of a relative path, split at each backslash.
std::vector<std::wstring> SplitRelative(const std::wstring& rel);

// Orders relative paths folder by folder: component by component, each by
// character code, so "a\z" comes before "a.txt" and the order is the same on
// every system.
bool RelativePathLess(const std::wstring& a, const std::wstring& b);

// Why a file name cannot be listed; empty when it can. Refused are a comma
// (the format has no way to write one), names the ANSI code page cannot
// express exactly, and every name that the downloader would pass over by
// itself (manifest/entry_names.h): a path that could leave the folder, a
// Windows device name (CON, NUL, COM1, ...), a name that ends in a dot or a
// blank, one of the downloader's own files. (Which files are one on Windows,
// FoldedName tells.)
std::wstring RefusalReason(const std::wstring& rel);

// The wide text of one native path component; false when it is not valid
// UTF-8 (native builds only; Windows names are wide already).
bool ComponentToWide(const std::filesystem::path& component, std::wstring& wide);

// A name as the native file system stores it, for messages: valid text as
// it is, other bytes as \xNN.
std::wstring DisplayName(const std::filesystem::path& p);

// The Windows-form path of a listed file under the root folder.
std::wstring LocalFile(const std::wstring& root, const std::wstring& rel);

}  // namespace cv
