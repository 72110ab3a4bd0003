#pragma once
// The bytes a device call reads and writes, taken from Python objects through
// the buffer protocol and held (so the object cannot resize or free them) for
// as long as the view lives. Wrong objects raise TypeError or ValueError.

#include <cstdint>
#include <span>
#include <vector>

#include <pybind11/pybind11.h>

namespace zor::python {

// A C-contiguous buffer's bytes, read in place.
class ReadableBuffer {
 public:
  // `what` names the argument in error texts.
  ReadableBuffer(const pybind11::handle& source, const char* what);
  ~ReadableBuffer() { PyBuffer_Release(&view_); }
  ReadableBuffer(const ReadableBuffer&) = delete;
  ReadableBuffer& operator=(const ReadableBuffer&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// A writable C-contiguous buffer's bytes, written in place.
class WritableBuffer {
 public:
  WritableBuffer(const pybind11::handle& target, const char* what);
  ~WritableBuffer() { PyBuffer_Release(&view_); }
  WritableBuffer(const WritableBuffer&) = delete;
  WritableBuffer& operator=(const WritableBuffer&) = delete;

  std::span<std::uint8_t> bytes() const {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// The bytes of `source`: read from the file it names when it is a str or an
// os.PathLike (OSError when it cannot be), else copied from its buffer.
std::vector<std::uint8_t> bytes_or_file(const pybind11::object& source, const char* what);

}  // namespace zor::python
