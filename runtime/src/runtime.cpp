#include "zor/runtime/runtime.hpp"

#include "zor/base/try.hpp"

namespace zor::runtime {

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              driver::Platform& platform) {
  ZOR_TRY(driver::block_device_interrupt_signals(platform));
  auto device = ZOR_TRY(driver::Device::open(device_path, platform));
  ZOR_TRY(device.initialize());
  ZOR_TRY(device.replay_configuration(configuration));
  return Runtime(std::move(device));
}

}  // namespace zor::runtime
