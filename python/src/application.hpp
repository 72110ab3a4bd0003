#pragma once
// The package model as read-only Python objects: zor.Application and the
// records it holds.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_application(pybind11::module_& module);

}  // namespace zor::python
