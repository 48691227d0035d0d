// A WMI property value as text.
#pragma once

#include <string>

#include <oaidl.h>

namespace cv {

// The value as a wide string: empty for an empty or null value; strings as
// they are; other types converted the way VariantChangeType does; empty when
// they cannot be converted (arrays, objects).
std::wstring PropertyText(const VARIANT& value);

}  // namespace cv
