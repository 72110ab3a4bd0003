#pragma once
// AccessOrder: what the device asks of the order of the host's register
// accesses, which only an emulator that sees every load and store in turn can
// check (in-process, and `zor run --emulate`; a preloaded node cannot).
//
// - A mark written to an HSP register is read back at once: the host's next
//   register access is a load of the same register, so that the posted write
//   has reached the device before the host goes on. A wait on that register
//   comes after the read-back, so the host loads it twice before it first
//   sleeps. (A wait whose first load already finds the mark cleared ends
//   without a sleep, and then a missing read-back cannot be told apart.)
// - The autoloader's control register is read back after every 32 words
//   written to its data register since the last control write, for the same
//   reason.
// - The execute sentinel is handed over only once the host has seen the HSP
//   mark register read 0 with the sentinel already in the transport buffer.
//
// Each slip is a violation that names the register and what was expected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zor::emulator {

class EmulatedDevice;

class AccessOrder {
 public:
  explicit AccessOrder(EmulatedDevice& device) : device_(device) {}

  // A host load of register `offset` that returned `value`.
  void loaded(std::uint32_t offset, std::uint32_t value);
  // A host store of `value` to register `offset`, before the device sees it.
  void stored(std::uint32_t offset, std::uint32_t value);
  // The host slept (a wait's poll interval, or any other pause).
  void slept();

 private:
  // A load of `offset` the host owes before any other register access.
  struct ReadBack {
    std::uint32_t offset;
    std::string_view after;  // what the read-back follows, for the violation
    std::uint64_t count;     // the mark written, or the data word's number
    bool wait_may_follow;    // a wait on the same register may poll right after the read-back
    std::size_t loads = 0;   // loads of the register since the store
  };

  // Records a violation when an owed read-back is not this access.
  void settle(bool load, std::uint32_t offset);
  // Whether the transport buffer holds the execute sentinel (its first words all ones).
  bool transport_holds_sentinel() const;

  EmulatedDevice& device_;
  std::optional<ReadBack> owed_;
  std::size_t autoloader_words_ = 0;
  // The host's latest load of the HSP mark read 0 with the sentinel already in the transport buffer.
  bool clear_seen_with_sentinel_ = false;
};

}  // namespace zor::emulator
