// Skin pictures: PNG data compiled into the program as resources of the
// custom type "PNG", decoded into GDI+ images.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <gdiplus.h>

#include <memory>

namespace cv {

using SkinImage = std::unique_ptr<Gdiplus::Image>;

// Decodes the "PNG" resource `id` of `module` (null: the program file) into a
// new image owned by the caller. A missing resource or bytes that do not
// decode give an image in an error state whose width and height read 0; null
// only when the image object itself cannot be allocated. Every call decodes
// anew: two loads of one id give two independent images. GDI+ must be running.
SkinImage LoadSkinImage(UINT id, HMODULE module = nullptr);

}  // namespace cv
