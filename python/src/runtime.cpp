/*
 * Exposes RuntimeHandle to Python as the Runtime class and converts the Python arguments its
 * methods take. Arguments are checked and files read on the calling thread while it holds the GIL;
 * only plain C++ values then go to the handle, whose worker thread does the device work. Library
 * failures come back as values and are raised here or in the handle once the GIL is held again. A
 * session made here shares ownership of its runtime, so the runtime object outlives it.
 */
#include "runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffers.hpp"
#include "emulator.hpp"
#include "errors.hpp"
#include "runtime_handle.hpp"
#include "session_handle.hpp"
#include "zor/package/application.hpp"

namespace zor::python {
namespace py = pybind11;

namespace {

using SharedRuntime = std::shared_ptr<RuntimeHandle>;
using SharedApplication = std::shared_ptr<package::Application>;

// emulate=False: the node itself; True: a fresh emulator on virtual time; an Emulator: that one.
std::shared_ptr<EmulatedDevice> emulated_device(const py::object& emulate, const std::string& device) {
  // Only a real bool is accepted as a switch; other truthy values such as 1 or "yes" fall through
  // to the TypeError.
  if (py::isinstance<py::bool_>(emulate)) {
    if (!emulate.cast<bool>()) return nullptr;
    return std::make_shared<EmulatedDevice>(device, false);
  }
  // Shares ownership with the Python object, so the device stays alive even if the program drops
  // its own reference.
  if (py::isinstance<EmulatedDevice>(emulate)) return emulate.cast<std::shared_ptr<EmulatedDevice>>();
  throw py::type_error("emulate must be a bool or a zor.emulator.Emulator, not " +
                       std::string(py::str(py::type::handle_of(emulate).attr("__name__"))));
}

std::optional<std::uint32_t> mark_of(const py::object& final_mark) {
  if (final_mark.is_none()) return std::nullopt;
  // Python's bool is a subclass of int, so without the second test True would pass as mark 1.
  if (!py::isinstance<py::int_>(final_mark) || py::isinstance<py::bool_>(final_mark)) {
    throw py::type_error("final_mark must be an int or None");
  }
  // Compared as Python integers, which have no size limit, so -1 or 2**40 gives this ValueError
  // and the cast below cannot overflow. Both ends, 0 and 4294967295, are accepted.
  if (final_mark < py::int_(0) || final_mark > py::int_(0xFFFFFFFFu)) {
    throw py::value_error("final_mark must be in 0..2**32-1");
  }
  return final_mark.cast<std::uint32_t>();
}

SharedRuntime open(const std::string& device, const py::object& config, const py::object& emulate) {
  // Comes before the configuration is read, so a wrong `emulate` is reported without touching the
  // file.
  std::shared_ptr<EmulatedDevice> emulated = emulated_device(emulate, device);
  const std::vector<std::uint8_t> configuration = bytes_or_file(config, "config");
  return RuntimeHandle::open(device, configuration, std::move(emulated));
}

void load(RuntimeHandle& runtime, const SharedApplication& application, const py::object& bootloader,
          const py::object& final_mark) {
  // None arrives from Python as an empty pointer, which the worker would otherwise dereference.
  if (!application) throw py::type_error("application must be a zor.Application");
  const std::optional<std::uint32_t> mark = mark_of(final_mark);
  const std::vector<std::uint8_t> image = bytes_or_file(bootloader, "bootloader");
  // The worker must not touch Python objects, so the error is carried out in this variable and
  // raised after run() returns.
  std::optional<runtime::RuntimeError> failure;
  runtime.run([&](RuntimeHandle::Device& device) {
    // Tests whether a mark was given, not its value: 0 is passed on as a mark, while None picks
    // the overload that uses the application's own.
    auto loaded = mark ? device.runtime.load(*application, image, *mark) : device.runtime.load(*application, image);
    if (!loaded) failure = std::move(loaded.error());
  });
  if (failure) raise(*failure);
}

std::shared_ptr<SessionHandle> host_session(const SharedRuntime& runtime, const SharedApplication& application) {
  if (!application) throw py::type_error("application must be a zor.Application");
  const std::uint64_t id = runtime->add_session(*application);
  // The handle gets the id, not the session itself, which stays in the runtime's map and is used
  // on the worker thread.
  return std::make_shared<SessionHandle>(runtime, id, application->host_exchange);
}

}  // namespace

void bind_runtime(py::module_& module) {
  // The shared_ptr holder lets sessions keep the same RuntimeHandle alive after the Python Runtime
  // object is gone.
  py::class_<RuntimeHandle, SharedRuntime>(
      module, "Runtime",
      "One device: opened, initialised and configured by Runtime.open, closed by close() or by\n"
      "leaving its `with` block. Its device work runs on a thread of its own and releases the GIL;\n"
      "Ctrl-C during it stops the work, cleans up on the device, closes the runtime and raises\n"
      "KeyboardInterrupt. A closed runtime, and its sessions, raise zor.ClosedError.")
      .def_static("open", &open, py::arg("device") = "/dev/zor0", py::arg("config"), py::kw_only(),
                  py::arg("emulate") = false,
                  "Opens the device node `device` and configures it with `config`: the contents of a\n"
                  "device configuration file, as bytes or any buffer, or the file's path (str or\n"
                  "os.PathLike). emulate=True opens a fresh zor.emulator.Emulator on virtual time\n"
                  "instead of the node; an Emulator given is used (and kept alive) instead.\n"
                  "Raises zor.RuntimeFailure.")
      .def("load", &load, py::arg("application"), py::arg("bootloader"), py::arg("final_mark") = py::none(),
           "Installs the secondary loader from `bootloader` (the bootloader ELF image as bytes or any\n"
           "buffer, or its path), loads every tile of `application` and starts it with `final_mark`\n"
           "(None: the application's own start-up mark), then applies its configuration writes.\n"
           "Raises zor.RuntimeFailure.")
      .def("host_session", &host_session, py::arg("application"),
           "A host-exchange Session of `application` (loaded on this device), not yet started.")
      .def("close", &RuntimeHandle::close,
           "Closes the runtime's sessions, then the device; closing twice does nothing.")
      .def_property_readonly("closed", &RuntimeHandle::closed, "Whether the runtime was closed (or interrupted).")
      .def(
          "__enter__", [](const SharedRuntime& self) { return self; }, "Returns the runtime.")
      .def(
          "__exit__", [](RuntimeHandle& self, const py::args&) { self.close(); }, "Closes the runtime.");
}

}  // namespace zor::python
