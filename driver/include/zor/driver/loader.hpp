#pragma once
// Loader: puts an application onto a device. It holds the secondary loader taken
// from a bootloader ELF image (at most 4096 bytes, zero-padded to whole KiB) and
// borrows the Device, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/driver/transport_memory.hpp"
#include "zor/package/application.hpp"

namespace zor::driver {

namespace bootloader {
inline constexpr std::size_t MAX_BYTES = 0x1000;
inline constexpr std::size_t PADDING_UNIT = 1024;
}  // namespace bootloader

namespace load {
inline constexpr std::size_t MAX_TILES = 2048;
}  // namespace load

class Loader {
 public:
  // Takes the one non-empty loadable segment at SECONDARY_LOADER_BASE out of `elf_image`.
  [[nodiscard]] static Result<Loader> create(Device& device, std::span<const std::uint8_t> elf_image);

  // Pushes the secondary loader through the hardware autoloader and starts it
  // for `tile_count` tiles, 1 to 2048; other counts are refused with Invalid
  // before any register is written.
  [[nodiscard]] Result<> install_bootloader(std::size_t tile_count) const;

  // Installs the secondary loader, streams every tile image in batches of 64
  // through the transport buffer, sends the execute sentinel and posts the
  // application's first mark: `final_mark`, or the batch count when it is 0.
  // The exchange-buffer registers are restored and the buffer detached on every way out.
  [[nodiscard]] Result<> load(const package::Application& application, std::uint32_t final_mark) const;
  // The same, handing the batches over in `memory`, set up ahead, instead of
  // memory mapped when the buffer is set up. Memory prepared through another
  // platform than the device's, or already taken, is refused with Invalid
  // before any register is written.
  [[nodiscard]] Result<> load(const package::Application& application, std::uint32_t final_mark,
                              TransportMemory memory) const;

  // Everything load checks of `application` without the device: the package is
  // valid, its tiles fill whole batches of 64 (at most 2048 tiles), and every
  // tile image begins at the secondary loader's address and fits its frames.
  // Fails with the error load would return; load itself admits each tile only
  // as its batch is framed.
  [[nodiscard]] static Result<> check(const package::Application& application);

  // The padded secondary-loader bytes.
  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(Device& device, std::vector<std::uint8_t> bootloader) : bootloader_(std::move(bootloader)), device_(&device) {}

  // The load, in memory prepared ahead when `prepared` holds any.
  [[nodiscard]] Result<> load_through(const package::Application& application, std::uint32_t final_mark,
                                      TransportMemory* prepared) const;

  std::vector<std::uint8_t> bootloader_;
  Device* device_;
};

}  // namespace zor::driver
