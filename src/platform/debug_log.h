// Diagnostics for developers: the program has no log file, so what a user
// never sees but a developer needs (an unexpected exception in a worker, say)
// goes to the debugger's output on Windows and to standard error elsewhere.
// Any thread may call it.
#pragma once

#include <string_view>

namespace cv {

void DebugLog(std::string_view text);

}  // namespace cv
