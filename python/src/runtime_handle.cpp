/*
 * Runs the life of one runtime on its worker thread: open, work, sessions and close. A caller
 * wraps its work in a job, submits it and waits with the GIL released, collecting errors in local
 * variables that it raises afterwards. The closed_ flag decides which thread performs the close;
 * the runtime and session map are touched only by jobs, whose order on the worker replaces a lock.
 * A job may therefore still find the runtime gone after its caller saw it open, and has to check
 * again.
 */
#include "runtime_handle.hpp"

#include <exception>
#include <utility>

#include "errors.hpp"
#include "logging.hpp"

namespace zor::python {
namespace py = pybind11;

namespace {

driver::Platform& platform_of(const std::shared_ptr<EmulatedDevice>& emulated) {
  return emulated ? static_cast<driver::Platform&>(emulated->emulator()) : driver::linux_platform();
}

}  // namespace

// platform_ is built from the member, since the parameter has been moved from by then; emulated_
// must stay declared before platform_.
RuntimeHandle::RuntimeHandle(std::shared_ptr<EmulatedDevice> emulated)
    : emulated_(std::move(emulated)), platform_(platform_of(emulated_)) {}

std::shared_ptr<RuntimeHandle> RuntimeHandle::open(const std::string& device_path,
                                                   std::span<const std::uint8_t> configuration,
                                                   std::shared_ptr<EmulatedDevice> emulated) {
  std::shared_ptr<RuntimeHandle> handle(new RuntimeHandle(std::move(emulated)));
  std::optional<runtime::RuntimeError> failure;
  RuntimeHandle& self = *handle;
  // Before the work starts, so that its first events find the sink in place.
  follow_python_logging();
  const auto open_runtime = [&] {
    auto opened = runtime::Runtime::open(device_path, configuration, self.platform_);
    if (opened) {
      self.runtime_.emplace(std::move(*opened));
    } else {
      failure = std::move(opened.error());
    }
  };
  DeviceWorker::Job job(open_runtime);
  self.worker_.submit(job);
  self.wait(job);
  if (failure) {
    // Nothing was opened, so this keeps the destructor from handing a close to the worker.
    self.closed_ = Closed::ByFailedOpen;
    raise(*failure);
  }
  return handle;
}

RuntimeHandle::~RuntimeHandle() {
  // The exchange makes the clean-up happen once: after close(), an interrupt or a failed open, the
  // old value is not No and nothing is submitted.
  if (closed_.exchange(Closed::ByClose) == Closed::No) worker_.run([this] { close_on_worker(); });
}

void RuntimeHandle::run(FunctionRef<void(Device&)> work) {
  if (closed()) raise_closed();
  bool was_closed = false;
  std::exception_ptr thrown;  // an allocation that failed: the worker must go on
  follow_python_logging_changes();
  const auto on_worker = [&] {
    // A close() on another thread can get its job in between the check on entry and this one.
    if (!runtime_) {
      was_closed = true;
      return;
    }
    Device device{*runtime_, sessions_};
    try {
      work(device);
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  // The job refers to locals of this call, so the function must not leave before the job has
  // finished; wait() ensures that even on an interrupt.
  DeviceWorker::Job job(on_worker);
  worker_.submit(job);
  wait(job);
  if (was_closed) raise_closed();
  if (thrown) std::rethrow_exception(thrown);
}

std::uint64_t RuntimeHandle::add_session(const package::Application& application) {
  const std::uint64_t id = ++last_session_id_;
  std::optional<runtime::RuntimeError> failure;
  run([&](Device& device) {
    auto created = device.runtime.host_session(application);
    if (created) {
      device.sessions.emplace(id, std::move(*created));
    } else {
      failure = std::move(created.error());
    }
  });
  if (failure) raise(*failure);
  return id;
}

void RuntimeHandle::forget_session(std::uint64_t id) {
  if (closed()) return;
  worker_.run([this, id] { sessions_.erase(id); });
}

void RuntimeHandle::close() {
  Closed expected = Closed::No;
  // One caller wins the change from No. A second caller returns at once, even while the first is
  // still closing.
  if (!closed_.compare_exchange_strong(expected, Closed::ByClose)) return;
  follow_python_logging();
  py::gil_scoped_release unlocked;
  worker_.run([this] { close_on_worker(); });
}

void RuntimeHandle::wait(const DeviceWorker::Job& job) {
  std::optional<py::error_already_set> interrupted;
  {
    py::gil_scoped_release unlocked;
    while (!worker_.wait_for(job, WAKE_PERIOD)) {
      py::gil_scoped_acquire locked;
      // Runs the handlers of the signals that came (on the main thread only).
      if (PyErr_CheckSignals() != 0) {
        // Takes the pending Python error out of the interpreter, so that it can be thrown after
        // the clean-up.
        interrupted.emplace();
        break;
      }
    }
    if (interrupted) {
      platform_.request_stop();
      // This wait has no wake-ups, so further signals are not handled until the job ends.
      worker_.wait(job);  // the work fails at its next wait and cleans up
      // If another thread has already begun a close, only the recorded reason changes and no
      // second close is submitted.
      if (closed_.exchange(Closed::ByInterrupt) == Closed::No) {
        worker_.run([this] { close_on_worker(); });
      } else {
        closed_ = Closed::ByInterrupt;
      }
    }
  }
  // Thrown outside the block, where the GIL is held again.
  if (interrupted) throw std::move(*interrupted);
}

void RuntimeHandle::close_on_worker() {
  sessions_.clear();
  runtime_.reset();
}

void RuntimeHandle::raise_closed() const {
  const char* text = closed_.load() == Closed::ByInterrupt ? "the runtime is closed: its work was interrupted"
                                                           : "the runtime is closed";
  PyErr_SetObject(py::module_::import("zor.closed_error").attr("ClosedError").ptr(), py::str(text).ptr());
  throw py::error_already_set();
}

}  // namespace zor::python
