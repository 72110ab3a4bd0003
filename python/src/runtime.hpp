#pragma once
// zor.Runtime: one device, opened on the operating system's node or on an
// emulated device, its device work done on a worker thread of its own.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_runtime(pybind11::module_& module);

}  // namespace zor::python
