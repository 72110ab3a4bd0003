#include "zor/runtime/runtime.hpp"

namespace zor::runtime {

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              driver::Platform& platform) {
  if (auto blocked = driver::block_device_interrupt_signals(platform); !blocked) {
    return tl::unexpected(RuntimeError(std::move(blocked.error())));
  }
  auto device = driver::Device::open(device_path, platform);
  if (!device) return tl::unexpected(RuntimeError(std::move(device.error())));
  if (auto initialized = device->initialize(); !initialized) {
    return tl::unexpected(RuntimeError(std::move(initialized.error())));
  }
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return tl::unexpected(RuntimeError(std::move(replayed.error())));
  }
  return Runtime(std::move(*device));
}

}  // namespace zor::runtime
