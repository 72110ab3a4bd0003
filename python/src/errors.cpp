/*
 * Turns the C++ library errors into Python exception objects and binds a function that builds such
 * an object on request. One overload per library layer visits the error's variant and hands its
 * text and fields to a class looked up in zor.errors; the driver and runtime overloads call the
 * one for the error they wrap to obtain the cause. The second half builds C++ errors from a kind
 * and loose fields, then passes them through those same overloads, so both uses share one mapping.
 * Everything here creates Python objects and so needs the GIL.
 */
#include "errors.hpp"

#include <string>

namespace zor::python {
namespace py = pybind11;
using namespace py::literals;

namespace {

py::object error_class(const char* name) { return py::module_::import("zor.errors").attr(name); }

template <typename Error>
py::object make(const char* class_name, const Error& error, const char* kind, const py::dict& fields) {
  // The display text is the only positional argument; the classes in zor.errors must accept the
  // others under exactly these keyword names.
  return error_class(class_name)(error.to_string(), "kind"_a = kind, "debug"_a = error.debug(), "fields"_a = fields);
}

}  // namespace

py::object to_exception(const package::PackageError& error) {
  using E = package::PackageError;
  return error.visit(
      [&](const E::Capnp& e) {
        return make("PackageError", error, "Capnp", py::dict("description"_a = e.description));
      },
      [&](const E::Io& e) { return make("PackageError", error, "Io", py::dict("description"_a = e.description)); },
      [&](const E::Utf8& e) { return make("PackageError", error, "Utf8", py::dict("description"_a = e.description)); },
      [&](const E::SchemaEnum& e) { return make("PackageError", error, "SchemaEnum", py::dict("value"_a = e.value)); },
      [&](const E::Invalid& e) { return make("PackageError", error, "Invalid", py::dict("message"_a = e.message)); });
}

py::object to_exception(const driver::DriverError& error) {
  using E = driver::DriverError;
  return error.visit(
      [&](const E::Io& e) {
        return make("DriverError", error, "Io", py::dict("operation"_a = e.operation, "errno"_a = e.source.value()));
      },
      [&](const E::Invalid& e) { return make("DriverError", error, "Invalid", py::dict("text"_a = e.text)); },
      [&](const E::Timeout& e) { return make("DriverError", error, "Timeout", py::dict("text"_a = e.text)); },
      [&](const E::Package& e) {
        py::object exception = make("DriverError", error, "Package", py::dict());
        // Has the effect of `raise ... from ...`. The details sit on the inner exception, so this
        // one's fields stay empty; a runtime error around a driver error around a package error
        // becomes a chain of three.
        exception.attr("__cause__") = to_exception(e.error);
        return exception;
      },
      [&](const E::Elf& e) { return make("DriverError", error, "Elf", py::dict("text"_a = e.text)); });
}

py::object to_exception(const runtime::RuntimeError& error) {
  using E = runtime::RuntimeError;
  return error.visit([&](const E::Driver& e) {
    py::object exception = make("RuntimeFailure", error, "Driver", py::dict());
    exception.attr("__cause__") = to_exception(e.error);
    return exception;
  });
}

}  // namespace zor::python

namespace zor::python {

namespace {

package::PackageError package_error(const std::string& kind, const py::args& fields) {
  using E = package::PackageError;
  if (kind == "Capnp") return E::capnp(fields[0].cast<std::string>());
  if (kind == "Io") return E::io(fields[0].cast<std::string>());
  if (kind == "Utf8") return E::utf8(fields[0].cast<std::string>());
  // A number outside 0..65535 fails the cast instead of being cut down to 16 bits.
  if (kind == "SchemaEnum") return E::schema_enum(fields[0].cast<std::uint16_t>());
  if (kind == "Invalid") return E::invalid(fields[0].cast<std::string>());
  throw py::value_error("no PackageError kind " + kind);
}

driver::DriverError driver_error(const std::string& kind, const py::args& fields) {
  using E = driver::DriverError;
  if (kind == "Io") return E::io(fields[0].cast<std::string>(), fields[1].cast<int>());
  if (kind == "Invalid") return E::invalid(fields[0].cast<std::string>());
  if (kind == "Timeout") return E::timeout(fields[0].cast<std::string>());
  if (kind == "Elf") return E::elf(fields[0].cast<std::string>());
  if (kind == "Package") {
    // Each wrapping level takes one field as the next kind and passes on the rest. For library
    // "runtime", kind "Driver" and fields ("Package", "Io", "x"), the runtime branch takes
    // "Package", this line takes "Io", and package_error gets ("x").
    return E(package_error(fields[0].cast<std::string>(), py::args(py::tuple(fields[py::slice(1, fields.size(), 1)]))));
  }
  throw py::value_error("no DriverError kind " + kind);
}

}  // namespace

void bind_errors(py::module_& module) {
  module.def(
      "_library_error",
      [](const std::string& library, const std::string& kind, const py::args& fields) {
        if (library == "package") return to_exception(package_error(kind, fields));
        if (library == "driver") return to_exception(driver_error(kind, fields));
        if (library == "runtime") {
          if (kind != "Driver") throw py::value_error("no RuntimeError kind " + kind);
          return to_exception(runtime::RuntimeError(driver_error(
              fields[0].cast<std::string>(), py::args(py::tuple(fields[py::slice(1, fields.size(), 1)])))));
        }
        throw py::value_error("no library " + library);
      },
      py::arg("library"), py::arg("kind"),
      "The exception a library error of this kind and fields becomes (not raised).");
}

}  // namespace zor::python
