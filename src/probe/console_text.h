// Text for the standard output of the console program.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// The text in the given code page; a character the code page cannot show
// becomes '?', so the rest of the text always survives.
std::string EncodeForCodePage(std::wstring_view text, unsigned codePage);

// Writes the text to standard output, whole, as bytes in the console's output
// code page (the ANSI code page when standard output is not a console).
// False when there is no standard output or a write failed.
bool WriteStdOut(std::wstring_view text);

}  // namespace cv
