#include "ui/skin_image_win.h"

#include <cstring>

namespace cv {
namespace {

// An image in the error state: width and height read 0, drawing draws nothing.
SkinImage BrokenImage() { return SkinImage(new Gdiplus::Image(static_cast<IStream*>(nullptr))); }

// Releases a COM stream reference.
struct StreamRelease {
  void operator()(IStream* s) const { s->Release(); }
};

}  // namespace

SkinImage LoadSkinImage(UINT id, HMODULE module) {
  if (!module) module = ::GetModuleHandleW(nullptr);
  HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
  if (!info) return BrokenImage();
  const DWORD size = ::SizeofResource(module, info);
  HGLOBAL resource = ::LoadResource(module, info);
  const void* bytes = resource ? ::LockResource(resource) : nullptr;
  if (!bytes || size == 0) return BrokenImage();

  // The image may read its stream again after decoding, so the bytes live in
  // a block of their own that the stream owns: it frees the block when its
  // last reference goes, which is the image's, when the image is deleted.
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return BrokenImage();
  void* dest = ::GlobalLock(block);
  if (!dest) {
    ::GlobalFree(block);
    return BrokenImage();
  }
  std::memcpy(dest, bytes, size);
  ::GlobalUnlock(block);

  IStream* raw = nullptr;
  if (FAILED(::CreateStreamOnHGlobal(block, TRUE, &raw)) || !raw) {
    ::GlobalFree(block);
    return BrokenImage();
  }
  std::unique_ptr<IStream, StreamRelease> stream(raw);
  // The image takes its own reference to the stream; ours goes on return.
  return SkinImage(new Gdiplus::Image(stream.get()));
}

}  // namespace cv
