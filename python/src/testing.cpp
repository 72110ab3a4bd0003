/*
 * Gives Python a function that writes a sample set, or a call set of a chosen size, into a
 * directory. The set is built and written with the GIL released, and a C++ exception there is kept
 * as text. Once the GIL is held again, that text is raised as OSError, or the file and call names
 * are returned as Python objects.
 */
#include "testing.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "zor/writers/sample_set.hpp"

namespace zor::python {
namespace py = pybind11;

void bind_testing(py::module_& module) {
  module.def(
      "_write_sample",
      [](const std::string& directory, std::optional<std::uint64_t> call_bytes) {
        std::optional<writers::SampleSet> sample;
        std::string failure;
        {
          py::gil_scoped_release unlocked;
          try {
            // Tests whether a value was given, not its size: 0 still selects make_call_set, and
            // only None selects make_sample_set.
            sample = call_bytes ? writers::make_call_set(*call_bytes) : writers::make_sample_set();
            writers::write_sample_set(directory, *sample);
          } catch (const std::exception& error) {
            failure = error.what();
          }
        }
        if (!failure.empty()) {
          PyErr_SetString(PyExc_OSError, failure.c_str());
          throw py::error_already_set();
        }
        py::list calls;
        for (const writers::SampleCall& call : sample->calls) calls.append(call.name);
        return py::make_tuple(writers::SAMPLE_PACKAGE, writers::SAMPLE_BOOTLOADER, writers::SAMPLE_CONFIGURATION,
                              calls);
      },
      py::arg("directory"), py::arg("call_bytes") = py::none(),
      "Writes the sample set (with `call_bytes`, the call set of that size) into `directory`; returns the package's, "
      "the bootloader's and the\n"
      "configuration's file names and the names of the calls (each with <call>.input and <call>.expected).");
}

}  // namespace zor::python
