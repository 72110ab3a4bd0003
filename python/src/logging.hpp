#pragma once
// The libraries' events as records of Python's logging module.
//
// A forwarding sink is installed only while a library's logger ("zor.package",
// "zor.driver", "zor.runtime") would pass a record to a handler the program
// configured, so a program that leaves logging alone pays one atomic load per
// event, as with no sink at all. Reads, opens and loads re-check on entry; a
// device call re-checks only when logging's configuration changed since
// (zor/_logging_changes.py reports the changes), so that it costs one load.

#include <pybind11/pybind11.h>

namespace zor::python {

void bind_logging(pybind11::module_& module);

// Installs or removes the forwarding sink to match Python's logging
// configuration now. Called with the GIL held.
void follow_python_logging();
// follow_python_logging() when logging's configuration changed since the
// last check, else nothing. Called with the GIL held.
void follow_python_logging_changes();

}  // namespace zor::python
