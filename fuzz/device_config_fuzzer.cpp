// Device configuration files from anywhere, replayed on an emulated device
// brought up afresh for each: the replay succeeds or fails with an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zor/driver/device.hpp"
#include "zor/emulator/emulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zor::emulator::Emulator emulator;
  auto device = zor::driver::Device::open(emulator.node_path(), emulator).value_or(nullptr);
  if (!device) std::abort();
  auto replayed = device->replay_configuration(std::span<const std::uint8_t>(data, size));
  if (!replayed) (void)replayed.error().to_string();
  return 0;
}
