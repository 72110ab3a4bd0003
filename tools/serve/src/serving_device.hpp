#pragma once
// ServingDevice: one device as the dispatcher uses it, from its own worker
// thread: started once, then called, then closed, all on that thread; only
// request_stop comes from another.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zor::serve {

class ServingDevice {
 public:
  virtual ~ServingDevice() = default;

  // The device's name in answers and logs (its node, "/dev/zor0").
  virtual const std::string& name() const = 0;
  // Brings the device up, loads the package and starts its session; the error
  // names the step and gives the library's text ("load: ...").
  [[nodiscard]] virtual tl::expected<void, std::string> start() = 0;
  // Runs host call `call` from `input` into `output`, which is exactly its
  // output image's length; the error is the library's text.
  [[nodiscard]] virtual tl::expected<void, std::string> call(std::string_view call, std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output) = 0;
  // Ends the session and gives the device back, whatever state it is in.
  virtual void close() = 0;
  // From any thread: the start or call in progress fails at its next wait, so
  // that the worker reaches close soon.
  virtual void request_stop() = 0;
};

}  // namespace zor::serve
