/*
 * Turns a package path into a verdict dict for Python. The package is read first and checked for
 * loading second, and the first step to fail names itself in `failed_check` with its text in
 * `error`. A bad package is thus a returned result, while a path of the wrong type raises.
 */
#include "verify.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "logging.hpp"
#include "zor/driver/loader.hpp"
#include "zor/package/application.hpp"

namespace zor::python {
namespace py = pybind11;
using namespace py::literals;

namespace {

std::string hex(const package::Digest& digest) {
  std::string text;
  // Padded to two digits, so byte 10 gives "0a" and the text is always twice the digest's length.
  for (const std::uint8_t byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

// The same checks, in the same order and with the same texts, as the verify
// command, so that a script and the command never disagree about a package.
py::dict verify(const py::object& path_like) {
  py::object path = py::module_::import("os").attr("fspath")(path_like);
  // os.fspath also lets bytes paths through, so they are refused here.
  if (!py::isinstance<py::str>(path)) throw py::type_error("path must be a str or a str path-like");
  const std::filesystem::path file(path.cast<std::string>());
  tl::expected<package::Application, package::PackageError> app;
  follow_python_logging();
  {
    // `file` is already a C++ copy, so the read touches no Python object without the GIL.
    py::gil_scoped_release unlocked;
    app = package::Application::read_file(file);
  }
  if (!app) return py::dict("valid"_a = false, "failed_check"_a = "read", "error"_a = app.error().to_string());
  if (auto loadable = driver::Loader::check(*app); !loadable) {
    return py::dict("valid"_a = false, "failed_check"_a = "loader",
                    "error"_a = "not loadable: " + loadable.error().to_string());
  }
  // The batch count is an integer division: 128 tiles give 2.
  return py::dict("valid"_a = true, "compiler_version"_a = app->compiler_version, "tiles"_a = app->tiles.size(),
                  "loader_batches"_a = app->tiles.size() / 64, "blobs"_a = app->blobs.size(),
                  "build_digest"_a = hex(app->build_digest()));
}

}  // namespace

void bind_verify(py::module_& module) {
  module.def("verify", &verify, py::arg("path"),
             "Reads and checks the package at `path` as the loader would, without a device; "
             "the verdict's fields as a dict.");
}

}  // namespace zor::python
