#pragma once
// zor._native.verify: reads and checks a package as `zor package verify` does.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_verify(pybind11::module_& module);

}  // namespace zor::python
