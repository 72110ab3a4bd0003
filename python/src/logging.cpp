#include "logging.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "zor/log/log.hpp"

namespace zor::python {
namespace py = pybind11;
using namespace py::literals;

namespace {

// Python has no level below DEBUG; the libraries' trace events sit under it.
constexpr int TRACE_LEVEL = 5;

// Every target the libraries emit under, as their loggers' names: "zor_driver"
// logs to "zor.driver", so configuring "zor" reaches them all.
constexpr std::array<std::string_view, 3> LIBRARY_TARGETS{"zor_package", "zor_driver", "zor_runtime"};

std::string logger_name(std::string_view target) {
  std::string name(target);
  if (name.starts_with("zor_")) name[3] = '.';
  return name;
}

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Trace: return TRACE_LEVEL;
    case log::Level::Debug: return 10;
    case log::Level::Info: return 20;
    case log::Level::Warn: return 30;
  }
  return 30;
}

py::object logger_for(std::string_view target) {
  return py::module_::import("logging").attr("getLogger")(logger_name(target));
}

// Whether a record from `logger` would reach a handler other than a
// NullHandler: the library's own NullHandler on "zor" only keeps Python's
// last-resort handler from printing warnings nobody asked for.
bool reaches_a_handler(py::object logger) {
  const py::object null_handler = py::module_::import("logging").attr("NullHandler");
  while (!logger.is_none()) {
    for (const py::handle handler : logger.attr("handlers")) {
      if (!py::isinstance(handler, null_handler)) return true;
    }
    if (!logger.attr("propagate").cast<bool>()) return false;
    logger = logger.attr("parent");
  }
  return false;
}

// A field whose name is one of LogRecord's own attributes would make
// logging refuse the record; it travels as "zor_<name>" instead.
bool is_record_attribute(const std::string& name) {
  // Read once, with the GIL held, and kept for the life of the process.
  static const auto* attributes = [] {
    auto* names = new std::set<std::string>{"message", "asctime"};
    const py::dict record = py::module_::import("logging").attr("makeLogRecord")(py::dict()).attr("__dict__");
    for (const auto& item : record) names->insert(item.first.cast<std::string>());
    return names;
  }();
  return attributes->contains(name);
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

class PythonLoggingSink final : public log::Sink {
 public:
  void record(const log::Event& event) override {
    // Events come from whichever thread does the work, with or without the
    // GIL; an interpreter on its way out takes no more records.
    if (!Py_IsInitialized() || interpreter_finalizing()) return;
    py::gil_scoped_acquire gil;
    try {
      const py::object logger = logger_for(event.target);
      const int level = python_level(event.level);
      if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
      py::dict extra;
      for (const log::Field& field : event.fields) {
        std::string name(field.name);
        if (is_record_attribute(name)) name.insert(0, "zor_");
        std::visit([&](const auto& value) { extra[py::str(name)] = value; }, field.value);
      }
      logger.attr("log")(level, py::str(std::string(event.message)), "extra"_a = extra);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("zor logging");
    }
  }
};

PythonLoggingSink& forwarding_sink() {
  // Never destroyed: a device thread may still hold it while the process ends.
  static auto* sink = new PythonLoggingSink;
  return *sink;
}

bool logging_wanted() {
  for (const auto target : LIBRARY_TARGETS) {
    const py::object logger = logger_for(target);
    // Warnings are the libraries' highest level: a logger that drops them drops all.
    if (logger.attr("isEnabledFor")(python_level(log::Level::Warn)).cast<bool>() && reaches_a_handler(logger)) {
      return true;
    }
  }
  return false;
}

// Whether the forwarding sink is installed. The sink slot is read only
// through install_sink, which the logging library defines: the slot's inline
// accessor would read this module's own copy of it, since extension modules
// hide their symbols. Changed with the GIL held.
bool forwarding = false;

void stop_forwarding() {
  if (!forwarding) return;
  forwarding = false;
  // Leave a sink the embedding program installed since in its place.
  if (log::Sink* replaced = log::install_sink(nullptr); replaced != &forwarding_sink()) log::install_sink(replaced);
}

void start_forwarding() {
  if (forwarding) return;
  // Leave a sink the embedding program installed itself in its place.
  if (log::Sink* previous = log::install_sink(&forwarding_sink()); previous != nullptr) {
    log::install_sink(previous);
    return;
  }
  forwarding = true;
}

// Whether logging's configuration may have changed since the last check:
// set by the logging module's own functions (zor/_logging_changes.py), read
// and cleared with the GIL held.
bool configuration_changed = true;

}  // namespace

void follow_python_logging() {
  // Cleared first: a change made while the check runs Python code is seen next time.
  configuration_changed = false;
  try {
    if (logging_wanted()) {
      start_forwarding();
    } else {
      stop_forwarding();
    }
  } catch (...) {
    configuration_changed = true;
    throw;
  }
}

void follow_python_logging_changes() {
  if (configuration_changed) follow_python_logging();
}

void bind_logging(py::module_& module) {
  module.attr("TRACE") = TRACE_LEVEL;
  module.def("_stop_logging", &stop_forwarding, "Stops forwarding events; run at exit.");
  module.def(
      "_logging_changed", [] { configuration_changed = true; },
      "Says that logging's configuration may have changed: the next call checks it again.");
  module.def(
      "_forwarding_events", [] { return forwarding; }, "Whether events are forwarded to Python's logging now.");
}

}  // namespace zor::python
