// The autoloader as the host drives it: reset, descriptor words, a start that
// takes the descriptor, a start that places it on the tiles. Each step checks
// what the host wrote against what the previous steps collected.

#include "zor/emulator/autoloader.hpp"

#include <mutex>

#include <fmt/format.h>

#include "zor/emulator/emulated_device.hpp"

namespace zor::emulator {

void Autoloader::host_stored(EmulatedDevice& device, std::uint32_t offset, std::uint32_t value) {
  if (registers_only_) return;
  if (offset == registers::AUTOLOADER_DATA) {
    if (busy_) device.violation("autoloader data written while busy");
    if (!words_begun_ && !reset_before_words_) {
      // Words left from an earlier descriptor, or from before the device was
      // handed over, would be taken with these.
      device.violation(
          fmt::format("autoloader data word written before the reset: autoloader control {:#x} must "
                      "be written 0 before the descriptor words",
                      registers::AUTOLOADER_CONTROL));
    }
    words_begun_ = true;
    for (int shift = 0; shift < 32; shift += 8) collected_.push_back(static_cast<std::uint8_t>(value >> shift));
    return;
  }
  if (offset != registers::AUTOLOADER_CONTROL) return;
  if ((value & autoloader::BUSY) == 0) {
    // A control value without the busy bit resets the autoloader; the host writes 0 before the words.
    if (busy_) device.violation("autoloader reset while busy");
    collected_.clear();
    reset_before_words_ = true;
    return;
  }
  start(device, value);
}

void Autoloader::step(EmulatedDevice& device) {
  if (!registers_only_ || busy_) return;
  const std::uint32_t control = device.reg(registers::AUTOLOADER_CONTROL);
  if (control & autoloader::BUSY) start(device, control);
}

void Autoloader::device_reset(EmulatedDevice& /*device*/) {
  // Idle, with nothing collected or taken; a stall set by a test stays.
  busy_ = false;
  collected_.clear();
  reset_before_words_ = false;
  words_begun_ = false;
  descriptor_kib_.reset();
  descriptor_.clear();
  tile_count_.reset();
}

void Autoloader::start_from_registers(EmulatedDevice& device, std::uint32_t command, std::uint32_t address) {
  const std::uint32_t last_word = command & autoloader::LAST_WORD_MASK;
  // A descriptor of whole KiB ends on word 255 of each KiB, so its last word's low six bits are all ones.
  const auto check_last_word = [&](std::uint32_t kib) {
    if (last_word != ((kib * 256 - 1) & autoloader::LAST_WORD_MASK)) {
      device.violation(fmt::format("autoloader start {:#x} for {} descriptor words", command, kib * 256));
    }
  };
  if (command & autoloader::DESCRIPTOR_START) {
    const std::uint32_t kib = (address >> 10) & autoloader::DESCRIPTOR_KIB_MASK;
    const std::uint32_t max_kib = autoloader::MAX_DESCRIPTOR_BYTES >> 10;
    if (kib == 0 || kib > max_kib || address != (kib << 10 | autoloader::DESCRIPTOR_ADDRESS)) {
      device.violation(
          fmt::format("autoloader descriptor address {:#x}, expected {:#x} with the descriptor's length "
                      "(1 to {} KiB) from bit 10",
                      address, autoloader::DESCRIPTOR_ADDRESS, max_kib));
      descriptor_kib_.reset();
      return;
    }
    check_last_word(kib);
    descriptor_kib_ = kib;
    return;
  }
  tile_count_ = (command >> 9) + 1;
  if (!descriptor_kib_) {
    device.violation("autoloader tile start before a descriptor was taken");
  } else if (address != (*descriptor_kib_ | autoloader::TILE_ADDRESS)) {
    device.violation(fmt::format("autoloader tile address {:#x} for {} KiB", address, *descriptor_kib_));
  } else {
    check_last_word(*descriptor_kib_);
  }
}

void Autoloader::start(EmulatedDevice& device, std::uint32_t command) {
  start_commands_.push_back(command);
  if (busy_) device.violation(fmt::format("autoloader start {:#x} while busy", command));
  const std::uint32_t address = device.reg(registers::AUTOLOADER_ADDRESS);
  const std::uint32_t last_word = command & autoloader::LAST_WORD_MASK;

  if ((command & autoloader::DESCRIPTOR_START) && (command & ~autoloader::DESCRIPTOR_COMMAND_BITS) != 0) {
    device.violation(
        fmt::format("autoloader start {:#x} that takes the descriptor has stray bits {:#x}, expected "
                    "only bits 0 to 5, 8 and 20",
                    command, command & ~autoloader::DESCRIPTOR_COMMAND_BITS));
  }

  if (registers_only_) {
    // The words never reached this model; the address register and the
    // command still tell the descriptor's length, and must agree.
    start_from_registers(device, command, address);
  } else if (command & autoloader::DESCRIPTOR_START) {
    const std::size_t words = collected_.size() / 4;
    const std::uint32_t kib = static_cast<std::uint32_t>(collected_.size() >> 10);
    if (words == 0 || collected_.size() > autoloader::MAX_DESCRIPTOR_BYTES || collected_.size() % 1024 != 0) {
      device.violation(fmt::format("autoloader descriptor of {} bytes", collected_.size()));
    } else if (last_word != ((words - 1) & autoloader::LAST_WORD_MASK)) {
      device.violation(fmt::format("autoloader start {:#x} for {} descriptor words", command, words));
    } else if (address != (kib << 10 | autoloader::DESCRIPTOR_ADDRESS)) {
      device.violation(fmt::format("autoloader descriptor address {:#x} for {} KiB", address, kib));
    }
    descriptor_ = collected_;
    words_begun_ = false;
    reset_before_words_ = false;
  } else {
    const std::uint32_t kib = static_cast<std::uint32_t>(descriptor_.size() >> 10);
    if (descriptor_.empty()) {
      device.violation("autoloader tile start before a descriptor was taken");
    } else if (address != (kib | autoloader::TILE_ADDRESS)) {
      device.violation(fmt::format("autoloader tile address {:#x} for {} KiB", address, kib));
    } else if (last_word != ((descriptor_.size() / 4 - 1) & autoloader::LAST_WORD_MASK)) {
      device.violation(fmt::format("autoloader start {:#x} for {} descriptor words", command, descriptor_.size() / 4));
    }
    tile_count_ = (command >> 9) + 1;
  }

  busy_ = true;
  if (stalled_) return;
  const bool places_tiles = (command & autoloader::DESCRIPTOR_START) == 0;
  device.schedule(busy_time_, [this, &device, places_tiles] {
    busy_ = false;
    // The stage changes before the busy bit clears: a host on another thread
    // moves on as soon as it sees the bit clear.
    if (places_tiles) {
      ++installations_;
      device.set_stage(EmulatedDevice::Stage::SecondaryLoader);
    }
    device.set_reg(registers::AUTOLOADER_CONTROL, device.reg(registers::AUTOLOADER_CONTROL) & ~autoloader::BUSY);
  });
}

void Autoloader::set_busy_time(std::chrono::nanoseconds duration) {
  std::lock_guard lock(device_.mutex());
  busy_time_ = duration;
}

void Autoloader::take_starts_from_registers() {
  std::lock_guard lock(device_.mutex());
  registers_only_ = true;
}

void Autoloader::stall() {
  std::lock_guard lock(device_.mutex());
  stalled_ = true;
}

std::vector<std::uint8_t> Autoloader::bootloader() const {
  std::lock_guard lock(device_.mutex());
  return descriptor_;
}

std::optional<std::uint32_t> Autoloader::tile_count() const {
  std::lock_guard lock(device_.mutex());
  return tile_count_;
}

std::vector<std::uint32_t> Autoloader::start_commands() const {
  std::lock_guard lock(device_.mutex());
  return start_commands_.to_vector();
}

void Autoloader::set_record_limit(std::size_t limit) {
  std::lock_guard lock(device_.mutex());
  start_commands_.set_limit(limit);
}

std::uint64_t Autoloader::installations() const {
  std::lock_guard lock(device_.mutex());
  return installations_;
}

}  // namespace zor::emulator
