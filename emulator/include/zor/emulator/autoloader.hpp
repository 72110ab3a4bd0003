#pragma once
// The hardware autoloader: it collects the words written to its data register,
// and on a start command (control bit 8) it works for a while and then clears
// the busy bit. The first start (bit 20 set) takes the collected words as the
// secondary loader's descriptor; the second places it on the tiles 0 to the
// index in bits 9 and up, after which the secondary loader runs. The host
// resets it (writes 0 to the control register) before the words of each
// descriptor, and the first start carries nothing but the last word's index,
// the busy bit and bit 20.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "zor/emulator/bounded_history.hpp"
#include "zor/emulator/history_limits.hpp"
#include "zor/emulator/peripheral.hpp"

namespace zor::emulator {

namespace autoloader {
inline constexpr std::uint32_t BUSY = 0x100;
inline constexpr std::uint32_t DESCRIPTOR_START = 0x100000;  // bit 20: the start that takes the descriptor
inline constexpr std::uint32_t LAST_WORD_MASK = 0x3F;
// The bits a start that takes the descriptor may carry: last word, busy, bit 20.
inline constexpr std::uint32_t DESCRIPTOR_COMMAND_BITS = LAST_WORD_MASK | BUSY | DESCRIPTOR_START;
// The descriptor's length in KiB, from bit 10 of the address register.
inline constexpr std::uint32_t DESCRIPTOR_KIB_MASK = 0x7FFF;
inline constexpr std::uint32_t DESCRIPTOR_ADDRESS = 0x2000000;  // | (KiB << 10)
inline constexpr std::uint32_t TILE_ADDRESS = 0x209C000;        // | KiB
inline constexpr std::size_t MAX_DESCRIPTOR_BYTES = 0x1000;
}  // namespace autoloader

class Autoloader final : public Peripheral {
 public:
  explicit Autoloader(EmulatedDevice& device) : device_(device) {}

  void host_stored(EmulatedDevice& device, std::uint32_t offset, std::uint32_t value) override;
  void step(EmulatedDevice& device) override;
  void device_reset(EmulatedDevice& device) override;

  // For a device thread, which sees registers but not each store: start
  // commands are taken from the control register, and the words go unchecked;
  // the address register and the command are checked against each other.
  void take_starts_from_registers();

  // How long each start command keeps the busy bit set (default 50 microseconds).
  void set_busy_time(std::chrono::nanoseconds duration);
  // A stalled autoloader: from now on no start command ever completes.
  void stall();

  // The descriptor bytes the first start command took; empty before.
  std::vector<std::uint8_t> bootloader() const;
  // The tile count of the second start command, once one was given.
  std::optional<std::uint32_t> tile_count() const;
  // The latest start commands written (up to the record limit), in order.
  std::vector<std::uint32_t> start_commands() const;
  // How many start commands start_commands() keeps (default HistoryLimits::records).
  void set_record_limit(std::size_t limit);
  // How many tile starts have completed: each one begins a new load.
  std::uint64_t installations() const;

 private:
  void start(EmulatedDevice& device, std::uint32_t command);
  // The checks a start allows when only the registers are known.
  void start_from_registers(EmulatedDevice& device, std::uint32_t command, std::uint32_t address);

  EmulatedDevice& device_;
  std::chrono::nanoseconds busy_time_{std::chrono::microseconds(50)};
  bool stalled_ = false;
  bool busy_ = false;
  bool registers_only_ = false;
  std::vector<std::uint8_t> collected_;
  // The control register was written 0 since the last descriptor was taken.
  bool reset_before_words_ = false;
  // Words of the next descriptor have been written.
  bool words_begun_ = false;
  // The descriptor's length the address register gave at the first start (registers only).
  std::optional<std::uint32_t> descriptor_kib_;
  std::vector<std::uint8_t> descriptor_;
  std::optional<std::uint32_t> tile_count_;
  BoundedHistory<std::uint32_t> start_commands_{HistoryLimits{}.records, Keep::Latest};
  std::uint64_t installations_ = 0;
};

}  // namespace zor::emulator
