#pragma once
// The sample set's writer, for users' tests on the emulated device:
// zor.testing.write_sample wraps it.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_testing(pybind11::module_& module);

}  // namespace zor::python
