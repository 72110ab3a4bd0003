#pragma once
// Library errors raised as the package's exception classes (zor/errors.py):
// each carries its variant name, fields, display text and debug form, and a
// wrapped lower error becomes the exception's __cause__.

#include <pybind11/pybind11.h>

#include "zor/driver/error.hpp"
#include "zor/package/error.hpp"
#include "zor/runtime/runtime_error.hpp"

namespace zor::python {

// The exception object for `error`, not yet raised.
pybind11::object to_exception(const package::PackageError& error);
pybind11::object to_exception(const driver::DriverError& error);
pybind11::object to_exception(const runtime::RuntimeError& error);

// Raises `error` as its exception: sets the Python error and throws
// pybind11::error_already_set, which pybind11 passes to the caller.
template <typename Error>
[[noreturn]] void raise(const Error& error) {
  pybind11::object exception = to_exception(error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw pybind11::error_already_set();
}

}  // namespace zor::python

namespace zor::python {

// Binds _library_error(library, kind, *fields): the exception a library error
// of that variant becomes, so the mapping of every variant can be checked
// without provoking each failure for real.
void bind_errors(pybind11::module_& module);

}  // namespace zor::python
