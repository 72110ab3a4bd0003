// Bootloader images from anywhere: Loader::create takes the secondary loader out
// of them or fails with an error; what it takes is installed through the
// emulated autoloader for a tile count that follows from the input's size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zor/driver/device.hpp"
#include "zor/driver/loader.hpp"
#include "zor/emulator/emulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zor::emulator::Emulator emulator;
  auto device = zor::driver::Device::open(emulator.node_path(), emulator).value_or(nullptr);
  if (!device) std::abort();
  auto loader = zor::driver::Loader::create(*device, std::span<const std::uint8_t>(data, size));
  if (!loader) {
    (void)loader.error().to_string();
    return 0;
  }
  const auto bootloader = loader->bootloader();
  if (bootloader.empty() || bootloader.size() > zor::driver::bootloader::MAX_BYTES || bootloader.size() % 1024 != 0) {
    std::abort();
  }
  const std::size_t tile_count = 1 + size % zor::driver::load::MAX_TILES;
  auto installed = loader->install_bootloader(tile_count);
  // An emulated device that follows the protocol takes any secondary loader.
  if (!installed || !emulator.violations().empty()) std::abort();
  return 0;
}
