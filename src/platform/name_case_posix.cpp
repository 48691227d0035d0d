/*
 * Outside Windows, file-name upper-casing always goes through the built-in table.
 */
#include "platform/name_case.h"

namespace cv {

std::wstring UpcaseFileName(std::wstring_view name) { return UpcaseFileNameByTable(name); }

}  // namespace cv
