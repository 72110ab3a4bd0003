#pragma once
// RuntimeHandle: one runtime::Runtime and its host sessions, owned by a
// DeviceWorker thread that does all of their device work, shared by the Python
// Runtime and the Sessions opened on it.
//
// The Python thread that asks for work waits with the GIL released and wakes
// every WAKE_PERIOD to run the interpreter's signal handlers. When one raises
// (Ctrl-C's KeyboardInterrupt), the work is stopped through a
// StoppablePlatform, so it fails at its next wait while its clean-up still
// reaches the device; the runtime is then closed and the exception raised.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <pybind11/pybind11.h>

#include "device_worker.hpp"
#include "emulator.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/stoppable_platform.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::python {

class RuntimeHandle {
 public:
  static constexpr std::chrono::milliseconds WAKE_PERIOD{50};

  // What the worker's work sees: the open runtime and its sessions by id.
  struct Device {
    runtime::Runtime& runtime;
    std::map<std::uint64_t, driver::HostSession>& sessions;
  };

  // Opens the runtime on a new worker thread, on `emulated` when given. Raises
  // zor.RuntimeFailure when the open fails.
  static std::shared_ptr<RuntimeHandle> open(const std::string& device_path,
                                             std::span<const std::uint8_t> configuration,
                                             std::shared_ptr<EmulatedDevice> emulated);
  // Closes what is still open (sessions first), then ends the worker.
  ~RuntimeHandle();
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;

  // Runs `work` on the worker and waits for it, with the GIL held by the
  // caller on entry and exit; `work` must not touch Python objects. Raises
  // zor.ClosedError when the runtime is closed, and what `work` throws.
  // Allocates nothing on its way.
  void run(FunctionRef<void(Device&)> work);
  // Destroys the sessions, then the runtime; later work raises zor.ClosedError.
  // Closing a closed runtime does nothing.
  void close();
  bool closed() const { return closed_.load() != Closed::No; }

  // Creates a host session of `application` on the worker, kept there under
  // the id returned. Raises zor.RuntimeFailure or zor.ClosedError.
  std::uint64_t add_session(const package::Application& application);
  // Destroys session `id` on the worker, if the runtime still holds it; raises nothing.
  void forget_session(std::uint64_t id);

 private:
  enum class Closed { No, ByClose, ByInterrupt, ByFailedOpen };

  explicit RuntimeHandle(std::shared_ptr<EmulatedDevice> emulated);
  // Waits for `job` with the GIL released; on a signal handler's exception,
  // stops the work, waits for its clean-up, closes and raises that exception.
  void wait(const DeviceWorker::Job& job);
  // On the worker: sessions first, then the runtime.
  void close_on_worker();
  [[noreturn]] void raise_closed() const;

  std::shared_ptr<EmulatedDevice> emulated_;
  driver::StoppablePlatform platform_;
  std::optional<runtime::Runtime> runtime_;                // the worker's only
  std::map<std::uint64_t, driver::HostSession> sessions_;  // the worker's only
  std::atomic<Closed> closed_{Closed::No};
  std::atomic<std::uint64_t> last_session_id_{0};
  DeviceWorker worker_;  // last: it ends first, before what its work used
};

}  // namespace zor::python
