/*
 * Sends each message, prefixed and ended by a newline, to the debugger output.
 */
#include <windows.h>

#include <string>

#include "platform/debug_log.h"

namespace cv {

void DebugLog(std::string_view text) {
  std::string line = "Cv_Download: ";
  line.append(text);
  line += '\n';
  ::OutputDebugStringA(line.c_str());
}

}  // namespace cv
