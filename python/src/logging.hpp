#pragma once
// The libraries' events as records of Python's logging module.
//
// A forwarding sink is installed only while a library's logger ("zor.package",
// "zor.driver", "zor.runtime") would pass a record to a handler the program
// configured, so a program that leaves logging alone pays one atomic load per
// event, as with no sink at all. Native calls re-check on entry.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_logging(pybind11::module_& module);

// Installs or removes the forwarding sink to match Python's logging
// configuration now. Called with the GIL held.
void follow_python_logging();

}  // namespace zor::python
