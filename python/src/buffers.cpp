/*
 * Lends the memory of Python objects to C++ code through the buffer protocol, and loads whole
 * files or buffers into byte vectors. Each view class acquires its Py_buffer in the constructor
 * and gives it back in the destructor, so both ends need the GIL. The wrong kind of object raises
 * TypeError; a wrong layout or a read-only target raises ValueError.
 */
#include "buffers.hpp"

#include <cstring>
#include <filesystem>
#include <string>

#include "zor/runtime/read_file.hpp"

namespace zor::python {
namespace py = pybind11;

namespace {

std::string type_name(const py::handle& object) { return py::str(py::type::handle_of(object).attr("__name__")); }

}  // namespace

ReadableBuffer::ReadableBuffer(const py::handle& source, const char* what) {
  if (!PyObject_CheckBuffer(source.ptr())) {
    throw py::type_error(std::string(what) +
                         " must be a bytes-like object (bytes, bytearray, memoryview, numpy array), not " +
                         type_name(source));
  }
  if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " must be a C-contiguous buffer");
  }
}

WritableBuffer::WritableBuffer(const py::handle& target, const char* what) {
  if (!PyObject_CheckBuffer(target.ptr())) {
    throw py::type_error(std::string(what) + " must be a writable buffer (bytearray, numpy array...), not " +
                         type_name(target));
  }
  if (PyObject_GetBuffer(target.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0) return;
  PyErr_Clear();
  // Tells a read-only buffer from one laid out wrongly.
  Py_buffer readable{};
  // Asks again without the writable flag: success means only writability was missing, so bytes is
  // reported as read-only and a strided bytearray view as not contiguous.
  if (PyObject_GetBuffer(target.ptr(), &readable, PyBUF_C_CONTIGUOUS) == 0) {
    PyBuffer_Release(&readable);
    throw py::value_error(std::string(what) + " is read-only");
  }
  PyErr_Clear();
  throw py::value_error(std::string(what) + " must be a C-contiguous buffer");
}

std::vector<std::uint8_t> bytes_or_file(const py::object& source, const char* what) {
  if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
    py::object path = py::module_::import("os").attr("fspath")(source);
    if (!py::isinstance<py::str>(path))
      throw py::type_error(std::string(what) + " path must be a str or a str path-like");
    const std::filesystem::path file(path.cast<std::string>());
    tl::expected<std::vector<std::uint8_t>, runtime::FileError> read;
    {
      // The inner scope ends before an error is built, which needs the GIL.
      py::gil_scoped_release unlocked;
      read = runtime::read_file(file);
    }
    if (!read) {
      const int error = read.error().source.value();
      // The three arguments let OSError pick its subclass and set filename: ENOENT gives
      // FileNotFoundError.
      PyErr_SetObject(PyExc_OSError, py::make_tuple(error, std::strerror(error), path).ptr());
      throw py::error_already_set();
    }
    return std::move(*read);
  }
  const ReadableBuffer buffer(source, what);
  // Copied, because the view is released on return.
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

}  // namespace zor::python
