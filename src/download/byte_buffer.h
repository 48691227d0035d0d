// A transfer buffer whose memory is not written when it is made: a page of
// it is first touched by the bytes put there. A std::vector<char> zeroes
// all of it at once; for a 512 KiB read buffer that a small answer fills
// with a few KiB that was 128 fresh pages, each a page fault (on the
// virtual machines the benchmarks run on, about 14 us each: 1.8 ms per
// buffer, for nothing).
#pragma once

#include <cstddef>
#include <memory>

namespace cv {

class ByteBuffer {
 public:
  ByteBuffer() = default;

  // At least n bytes; what it held is not kept when it grows. Throws
  // std::bad_alloc as a vector does.
  void Reserve(std::size_t n) {
    if (n <= m_size) return;
    m_bytes.reset();
    m_size = 0;
    m_bytes = std::make_unique_for_overwrite<char[]>(n);
    m_size = n;
  }

  char* data() { return m_bytes.get(); }
  const char* data() const { return m_bytes.get(); }
  std::size_t size() const { return m_size; }

 private:
  std::unique_ptr<char[]> m_bytes;
  std::size_t m_size = 0;
};

}  // namespace cv
