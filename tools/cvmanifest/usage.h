// cvmanifest's usage text and the answer to a command line it cannot run.
#pragma once

#include <string>
#include <vector>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

// Usage text, one entry per line.
std::vector<std::wstring> UsageText();

// Writes "cvmanifest: <message>" and the usage text as errors; kToolRefused.
int UsageError(IToolOutput& out, const std::wstring& message);

}  // namespace cv
