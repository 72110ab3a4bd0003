/*
 * Implements the Python Session as a thin handle: an id into the runtime's session map plus the
 * image lengths of the application's calls. Each operation checks its arguments with the GIL held,
 * then goes through run(), which finds the session on the worker thread and passes it to the given
 * function. Driver errors return as values and are raised on the calling thread. The handle shares
 * ownership of the runtime, and closing it, or destroying it unclosed, asks the runtime to drop
 * the session.
 */
#include "session.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "buffers.hpp"
#include "device_worker.hpp"
#include "errors.hpp"
#include "runtime_handle.hpp"
#include "session_handle.hpp"
#include "zor/package/host_call_geometry.hpp"

namespace zor::python {
namespace py = pybind11;

SessionHandle::SessionHandle(std::shared_ptr<RuntimeHandle> runtime, std::uint64_t id,
                             const package::HostExchange& protocol)
    : runtime_(std::move(runtime)), id_(id) {
  for (const package::HostCall& call : protocol.calls) {
    // A call whose length cannot be computed gets no entry; the length checks then let it through
    // and leave the decision to the session.
    if (auto length = package::host_image_length(call.inputs)) input_lengths_.emplace(call.name, *length);
    if (auto length = package::host_image_length(call.outputs)) output_lengths_.emplace(call.name, *length);
  }
}

SessionHandle::~SessionHandle() { forget(); }

void SessionHandle::forget() {
  // The exchange lets one caller through, so close() followed by the destructor, or two threads
  // closing at once, drops the session a single time.
  if (closed_.exchange(true)) return;
  runtime_->forget_session(id_);
}

void SessionHandle::close() {
  // Dropping the session waits for the worker, which may be busy with a long call; other Python
  // threads can run meanwhile.
  py::gil_scoped_release unlocked;
  forget();
}

void SessionHandle::run(FunctionRef<std::optional<driver::DriverError>(driver::HostSession&)> work) {
  // Spares a trip to the worker in the common case. The lookup on the worker is the check that
  // counts.
  if (closed_) raise_closed();
  std::optional<driver::DriverError> failure;
  bool gone = false;
  runtime_->run([&](RuntimeHandle::Device& device) {
    // Another thread may have closed the session since the check above.
    auto session = device.sessions.find(id_);
    // Lookup and erase both run on the worker, one after the other, so a session found here cannot
    // disappear while `work` uses it. The map is also empty once the runtime has been closed, but
    // run() reports that case itself before reaching this code.
    if (session == device.sessions.end()) {
      gone = true;
      return;
    }
    failure = work(session->second);
  });
  if (gone) raise_closed();
  // Wrapped so that Python sees a RuntimeFailure with the DriverError as its cause, the same shape
  // a failed open or load has. Raised here because the worker may not create Python objects.
  if (failure) raise(runtime::RuntimeError(std::move(*failure)));
}

void SessionHandle::raise_closed() {
  PyErr_SetObject(py::module_::import("zor.closed_error").attr("ClosedError").ptr(),
                  py::str("the session is closed").ptr());
  throw py::error_already_set();
}

void SessionHandle::start() {
  run([](driver::HostSession& session) -> std::optional<driver::DriverError> {
    auto started = session.start();
    if (!started) return started.error();
    return std::nullopt;
  });
}

py::bytes SessionHandle::invoke(std::string_view call, const py::object& input) {
  // Holds the input buffer for the whole call, since the worker reads its memory while the GIL is
  // released.
  const ReadableBuffer in(input, "input");
  check_input_length(call, in);
  const auto length = output_lengths_.find(call);
  if (length == output_lengths_.end()) {
    // A call whose output length is not known here: the session refuses it.
    std::vector<std::uint8_t> output;
    run([&](driver::HostSession& session) -> std::optional<driver::DriverError> {
      auto result = session.invoke(call, in.bytes());
      if (!result) return result.error();
      output = std::move(*result);
      return std::nullopt;
    });
    // Copies the result into a new bytes object, back on the calling thread with the GIL held. The
    // known-length path below avoids this copy.
    return {reinterpret_cast<const char*>(output.data()), output.size()};
  }
  // Made before the call, still private to this thread, and written in place.
  py::bytes output(nullptr, length->second);
  // The pointer is taken while the GIL is held; the worker then writes plain memory and never
  // touches the Python object. If the call fails, run() throws and the partly written bytes are
  // dropped without being seen by the program.
  const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(output.ptr())),
                                     static_cast<std::size_t>(length->second));
  run([&](driver::HostSession& session) -> std::optional<driver::DriverError> {
    auto result = session.invoke_into(call, in.bytes(), into);
    if (!result) return result.error();
    return std::nullopt;
  });
  return output;
}

void SessionHandle::check_input_length(std::string_view call, const ReadableBuffer& in) const {
  // Only a known length that differs is refused. With 64 expected and 60 given, the caller gets a
  // ValueError naming both numbers, and no job is submitted.
  if (auto expected = input_lengths_.find(call);
      expected != input_lengths_.end() && expected->second != in.bytes().size()) {
    throw py::value_error(fmt::format("{} input image is {} bytes, not {}", call, expected->second, in.bytes().size()));
  }
}

void SessionHandle::check_output_length(std::string_view call, const WritableBuffer& out) const {
  if (auto expected = output_lengths_.find(call);
      expected != output_lengths_.end() && expected->second != out.bytes().size()) {
    throw py::value_error(
        fmt::format("{} output image is {} bytes, not {}", call, expected->second, out.bytes().size()));
  }
}

void SessionHandle::invoke_into(std::string_view call, const py::object& input, const py::object& out) {
  invoke_into_repeatedly(call, input, out, 1);
}

void SessionHandle::invoke_into_repeatedly(std::string_view call, const py::object& input, const py::object& out,
                                           std::uint64_t count) {
  // Both buffers stay held until run() returns, so the memory remains valid for every repetition
  // on the worker.
  const ReadableBuffer in(input, "input");
  const WritableBuffer into(out, "out");
  check_input_length(call, in);
  check_output_length(call, into);
  run([&](driver::HostSession& session) -> std::optional<driver::DriverError> {
    // The whole loop is one job, so other work for this runtime waits until it ends. The first
    // failure stops it, and a count of 0 makes no call but still raises if the session is closed.
    for (std::uint64_t i = 0; i < count; ++i) {
      auto result = session.invoke_into(call, in.bytes(), into.bytes());
      if (!result) return result.error();
    }
    return std::nullopt;
  });
}

void bind_session(py::module_& module) {
  module.def(
      "_time_hand_offs",
      [](std::uint64_t count) {
        py::gil_scoped_release unlocked;
        DeviceWorker worker;
        // An untimed first task, so that starting the thread does not count towards the result.
        worker.run([] {});
        const auto begin = std::chrono::steady_clock::now();
        // Each task is waited for before the next is handed over, so the total divided by `count`
        // is the cost of one round trip.
        for (std::uint64_t i = 0; i < count; ++i) worker.run([] {});
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      },
      py::arg("count"),
      "For measuring the binding: seconds taken by `count` empty tasks handed to a device thread and\n"
      "waited for, one after the other, from C++: the hand-off's own cost.");
  py::class_<SessionHandle, std::shared_ptr<SessionHandle>>(
      module, "Session",
      "A host-exchange session of an application loaded on a runtime's device (Runtime.host_session).\n"
      "start() it once, then run its calls by name. A context manager: leaving the block closes it,\n"
      "detaching its pages. Calls release the GIL; Ctrl-C during one stops it and closes the runtime.")
      .def("start", &SessionHandle::start,
           "Performs the start-up handshake and attaches the session's pages; once per session.")
      .def("invoke", &SessionHandle::invoke, py::arg("call"), py::arg("input"),
           "Runs the call named `call` on `input` (any C-contiguous buffer) and returns its output image.")
      .def("invoke_into", &SessionHandle::invoke_into, py::arg("call"), py::arg("input"), py::arg("out"),
           "Runs the call named `call` on `input`, writing its output image into `out` in place: a\n"
           "writable C-contiguous buffer (a numpy array, a bytearray) exactly as long as the image.\n"
           "A read-only or wrongly sized `out` raises ValueError before anything moves.")
      .def("_invoke_into_repeatedly", &SessionHandle::invoke_into_repeatedly, py::arg("call"), py::arg("input"),
           py::arg("out"), py::arg("count"),
           "For measuring the binding: invoke_into `count` times in one piece of device work, as a\n"
           "C++ program makes its calls, without returning to Python in between.")
      .def("close", &SessionHandle::close, "Detaches the session's pages; closing twice does nothing.")
      .def_property_readonly("closed", &SessionHandle::closed, "Whether the session was closed.")
      .def(
          "__enter__", [](const std::shared_ptr<SessionHandle>& self) { return self; }, "Returns the session.")
      .def(
          "__exit__", [](SessionHandle& self, const py::args&) { self.close(); }, "Closes the session.");
}

}  // namespace zor::python
