// Transport buffers from anywhere, handed to the emulated secondary loader as
// batch number 0: it takes them or refuses them with a violation and keeps its
// mark, and never reads outside the buffer. The input is the start of the buffer; its
// last byte says whether the rest reads 0x00 or 0xff (the execute sentinel).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "exchange_buffer.hpp"
#include "transport.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/registers.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace {

// The transport buffer, kept between inputs: refilling 40 MiB for each would
// cost more than the check itself.
class Transport {
 public:
  std::span<std::uint8_t> prepare(std::span<const std::uint8_t> input) {
    const std::uint8_t fill = !input.empty() && (input.back() & 1) ? 0xFF : 0x00;
    const std::size_t length = std::min(input.size(), memory_.size());
    if (fill != fill_) {
      std::fill(memory_.begin(), memory_.end(), fill);
      fill_ = fill;
    } else {
      std::fill(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(dirty_), fill);
    }
    if (length > 0) std::memcpy(memory_.data(), input.data(), length);
    dirty_ = length;
    return memory_;
  }

 private:
  std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(zor::driver::transport::BYTES, 0);
  std::uint8_t fill_ = 0;
  std::size_t dirty_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  static Transport transport;
  static const std::vector<std::uint8_t> image =
      zor::writers::write_bootloader_image(std::vector<std::uint8_t>(64, 0x5a));

  zor::emulator::Emulator emulator;
  auto device = zor::driver::Device::open(emulator.node_path(), emulator).value_or(nullptr);
  if (!device) std::abort();
  auto loader = zor::driver::Loader::create(*device, image);
  if (!loader || !loader->install_bootloader(zor::driver::transport::TILES_PER_BATCH)) std::abort();

  const auto memory = transport.prepare(std::span<const std::uint8_t>(data, size));
  // The registers as a load leaves them for a hand-over, so that only the buffer can be at fault.
  namespace reg = zor::driver::reg;
  if (!device->write(reg::host_interface::REGISTER, reg::host_interface::ATTACH)) std::abort();
  if (!device->attach_buffer(zor::driver::transport::BUFFER_INDEX, memory.data(), memory.size())) std::abort();
  auto guard = zor::driver::ExchangeBufferGuard::engage(*device);
  if (!guard || !guard->restore_primary()) std::abort();
  // The host's wait before a hand-over, which the device asks for before an execute sentinel.
  if (!device->read(reg::hsp::MARK)) std::abort();
  if (!device->set_mark(reg::hsp::HAND_OVER)) std::abort();
  emulator.advance(10ms);
  // The buffer's own refusals name the hand-over; an execute sentinel as the
  // first batch is also reported for the tiles it follows, none, which says
  // nothing about the buffer.
  const auto& violations = emulator.violations();
  const bool refused = std::any_of(violations.begin(), violations.end(),
                                   [](const std::string& violation) { return violation.starts_with("hand-over "); });
  const bool cleared =
      (emulator.device().reg(zor::emulator::registers::HSP_MARK) & zor::emulator::registers::HSP_MARK_MASK) == 0;
  // A refused hand-over keeps its mark; a taken one has it cleared.
  if (refused == cleared) std::abort();
  if (!guard->restore_all()) std::abort();
  (void)device->detach_buffer(zor::driver::transport::BUFFER_INDEX);
  return 0;
}
