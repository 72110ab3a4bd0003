#pragma once
// zor.Session: a host-exchange session of a loaded application on a runtime's
// device; its device work runs on the runtime's worker thread.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_session(pybind11::module_& module);

}  // namespace zor::python
