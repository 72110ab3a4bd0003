#pragma once
// The secondary loader, as it runs on the tiles once the autoloader placed it.
// After each mark 1 on the HSP mark register it reads the transport buffer
// attached as index 0: a batch (a table of 64 entries and their frames, checked
// strictly, each tile's payload written to its memory from 0x4C010 on) or the
// execute sentinel (every byte 0xFF), which starts the application. It clears
// the mark once it has taken the buffer; a malformed batch is a violation and
// its mark is never cleared. While the application starts, the next mark is the
// start mark, cleared when the application reaches its first synchronisation
// point; the application then runs.
//
// It also holds the host to what it can know: the host leaves the transport
// buffer alone from a hand-over's mark until the mark clears (a digest at the
// take against one at the clearing), the execute sentinel comes after as many
// tiles as the autoloader placed the secondary loader on, and the start mark
// is the one the loaded application's program description names (its start-up
// mark, or the batch count), where the tiles carry one.
//
// It decides from register state alone, so it also runs on a device thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zor/emulator/bounded_history.hpp"
#include "zor/emulator/emulated_device.hpp"
#include "zor/emulator/history_limits.hpp"
#include "zor/emulator/peripheral.hpp"

namespace zor::emulator {

class Autoloader;

namespace transport_format {
inline constexpr std::uint32_t BUFFER_INDEX = 0;
inline constexpr std::size_t BUFFER_BYTES = 0x2842000;
inline constexpr std::size_t ENTRIES = 64;
inline constexpr std::size_t TABLE_BYTES = ENTRIES * 8;
inline constexpr std::size_t FIRST_FRAME = 0x1000;
inline constexpr std::size_t FRAME_BYTES = 1024;
inline constexpr std::size_t PAYLOAD_OFFSET = 16;
inline constexpr std::size_t PAYLOAD_BYTES = 992;
inline constexpr std::size_t TRAILER_OFFSET = 1008;
inline constexpr std::uint32_t LAST_FRAME = 0x8000000;
inline constexpr std::uint32_t MAX_FRAMES = 643;
inline constexpr std::uint32_t IMAGE_ADDRESS = 0x4C010;
}  // namespace transport_format

class SecondaryLoader final : public Peripheral {
 public:
  SecondaryLoader(EmulatedDevice& device, const Autoloader& autoloader) : device_(device), autoloader_(autoloader) {}

  void step(EmulatedDevice& device) override;
  void device_reset(EmulatedDevice& device) override;

  // From a hand-over mark to its clearing (default 200 microseconds).
  void set_take_time(std::chrono::nanoseconds duration);
  // From the start mark to the application's first synchronisation point (default 1 millisecond).
  void set_sync_time(std::chrono::nanoseconds duration);
  // Hand-overs from number `handover` on are never taken: their mark stays set.
  // The batches count from 0; the execute sentinel and then the start mark follow the last.
  void stall_from(std::size_t handover);
  // Byte `offset` of hand-over number `handover` arrives XORed with `mask`;
  // the host's buffer itself is left alone.
  void corrupt_in_transit(std::size_t handover, std::size_t offset, std::uint8_t mask);
  // An instant device for measurements: every hand-over is answered without
  // reading or checking the batch; only the execute sentinel's first table
  // entry is looked at, so that the application still starts.
  void answer_without_reading(bool enabled);

  struct Batch {
    std::vector<std::uint32_t> tiles;  // physical tile of each table entry
    std::size_t transport_bytes = 0;   // header area plus every frame
  };
  // Batches taken during the current load.
  std::vector<Batch> batches() const;
  // The latest non-zero marks it looked at (up to the record limit), in order.
  std::vector<std::uint32_t> marks() const;
  // How many marks marks() keeps (default HistoryLimits::records).
  void set_record_limit(std::size_t limit);
  bool executed() const;
  std::optional<std::uint32_t> start_mark() const;

 private:
  // Forgets every load it took part in: a new load begins, or the device was reset.
  void forget_loads();
  enum class State { Idle, Clearing, Refused, Stalled };

  void take_handover(EmulatedDevice& device);
  // Checks a batch and, if it is well formed, writes its tiles; else returns the violation.
  std::optional<std::string> take_batch(EmulatedDevice& device, std::span<const std::uint8_t> transport);
  // A hand-over's digest of the transport buffer, taken when the device took the buffer.
  struct OwnedTransport {
    std::size_t handover;
    std::uint64_t digest;
  };
  std::optional<OwnedTransport> owned_transport(EmulatedDevice& device, std::size_t handover) const;
  // Clears the mark after `delay`, first checking that the host left the buffer
  // it owned alone; the device's activity of that hand-over ends with it.
  void clear_mark_after(EmulatedDevice& device, std::chrono::nanoseconds delay,
                        std::optional<EmulatedDevice::Stage> next_stage, std::string activity,
                        std::optional<OwnedTransport> owned = {});
  // At the execute sentinel: every tile the autoloader placed the secondary loader on was loaded.
  void check_tile_count(EmulatedDevice& device) const;
  // At the start mark: the mark the loaded application describes, where it describes one.
  void check_start_mark(EmulatedDevice& device, std::uint32_t mark) const;

  EmulatedDevice& device_;
  const Autoloader& autoloader_;
  std::chrono::nanoseconds take_time_{std::chrono::microseconds(200)};
  std::chrono::nanoseconds sync_time_{std::chrono::milliseconds(1)};
  std::optional<std::size_t> stall_from_;
  struct Corruption {
    std::size_t handover;
    std::size_t offset;
    std::uint8_t mask;
  };
  std::optional<Corruption> corruption_;
  bool answer_without_reading_ = false;

  State state_ = State::Idle;
  std::uint64_t installation_ = 0;
  std::size_t handovers_ = 0;
  std::vector<Batch> batches_;
  std::set<std::uint32_t> loaded_tiles_;
  BoundedHistory<std::uint32_t> marks_{HistoryLimits{}.records, Keep::Latest};
  bool executed_ = false;
  std::optional<std::uint32_t> start_mark_;
};

}  // namespace zor::emulator
