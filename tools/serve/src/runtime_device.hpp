#pragma once
// RuntimeDevice: a ServingDevice through the runtime's public API: a Runtime
// on the device's node, the package loaded, and one started host session that
// runs every call with invoke_into, straight between the request's and the
// response's buffers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serving_device.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/stoppable_platform.hpp"
#include "zor/package/application.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::serve {

// What every device is given, read once before any device starts and only read afterwards.
struct ServedPackage {
  package::Application application;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
};

class RuntimeDevice final : public ServingDevice {
 public:
  // `platform` reaches the device (driver::linux_platform(), or an emulator
  // that only this device uses); it and `package` must outlive the device.
  RuntimeDevice(std::string node, driver::Platform& platform, const ServedPackage& package);
  ~RuntimeDevice() override { close(); }

  const std::string& name() const override { return node_; }
  tl::expected<void, std::string> start() override;
  tl::expected<void, std::string> call(std::string_view call, std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override;
  void close() override;
  void request_stop() override { platform_.request_stop(); }

 private:
  std::string node_;
  driver::StoppablePlatform platform_;
  const ServedPackage& package_;
  std::optional<runtime::Runtime> runtime_;
  std::optional<driver::HostSession> session_;
};

}  // namespace zor::serve
