/*
 * Writes each message as one prefixed line to standard error.
 */
#include <cstdio>

#include "platform/debug_log.h"

namespace cv {

void DebugLog(std::string_view text) {
  std::fprintf(stderr, "Cv_Download: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace cv
