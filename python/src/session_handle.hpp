#pragma once
// SessionHandle: what a Python Session holds: its runtime and the id under
// which the runtime's worker keeps its driver::HostSession.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "function_ref.hpp"
#include "zor/driver/error.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::python {

class ReadableBuffer;
class RuntimeHandle;
class WritableBuffer;

class SessionHandle {
 public:
  SessionHandle(std::shared_ptr<RuntimeHandle> runtime, std::uint64_t id, const package::HostExchange& protocol);
  // Closes the session if it is still open.
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  void start();
  // The output's bytes object is made first and written in place: once warm,
  // the only allocation of a call.
  pybind11::bytes invoke(std::string_view call, const pybind11::object& input);
  // Allocates nothing once warm.
  void invoke_into(std::string_view call, const pybind11::object& input, const pybind11::object& out);
  // invoke_into `count` times in one piece of device work.
  void invoke_into_repeatedly(std::string_view call, const pybind11::object& input, const pybind11::object& out,
                              std::uint64_t count);
  void close();
  bool closed() const { return closed_.load(); }

 private:
  // Runs `work` on the session, on the runtime's worker; raises its error.
  void run(FunctionRef<std::optional<driver::DriverError>(driver::HostSession&)> work);
  void forget();
  // Refuse an input, or an `out`, of another length than the call's image.
  void check_input_length(std::string_view call, const ReadableBuffer& in) const;
  void check_output_length(std::string_view call, const WritableBuffer& out) const;
  [[noreturn]] static void raise_closed();

  std::shared_ptr<RuntimeHandle> runtime_;
  std::uint64_t id_;
  // Each call's input and output image lengths, for refusing a wrongly sized buffer early.
  std::map<std::string, std::uint64_t, std::less<>> input_lengths_;
  std::map<std::string, std::uint64_t, std::less<>> output_lengths_;
  std::atomic<bool> closed_{false};  // set by close() with the GIL released
};

}  // namespace zor::python
