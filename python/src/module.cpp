// zor._native: the compiled half of the zor package; zor/__init__.py re-exports it.

#include <pybind11/pybind11.h>

#include "application.hpp"
#include "emulator.hpp"
#include "errors.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "session.hpp"
#ifdef ZOR_PYTHON_SAMPLE_WRITER
#include "testing.hpp"
#endif
#include "verify.hpp"

// Fills the _native module when Python first imports it. Each bind call adds its names to the same
// module object; the testing bindings exist only when ZOR_PYTHON_SAMPLE_WRITER is defined, so
// other code must not depend on them.
PYBIND11_MODULE(_native, module) {
  module.doc() = "Native bindings of the zor host stack; use the zor package instead.";
  zor::python::bind_application(module);
  zor::python::bind_verify(module);
  zor::python::bind_errors(module);
  zor::python::bind_logging(module);
  zor::python::bind_emulator(module);
  zor::python::bind_session(module);
  zor::python::bind_runtime(module);
#ifdef ZOR_PYTHON_SAMPLE_WRITER
  zor::python::bind_testing(module);
#endif
}
