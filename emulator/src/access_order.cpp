#include "zor/emulator/access_order.hpp"

#include <fmt/format.h>

#include "zor/emulator/device_map.hpp"
#include "zor/emulator/emulated_device.hpp"
#include "zor/emulator/secondary_loader.hpp"

namespace zor::emulator {

namespace {

// "HSP mark 0x302c", or the bare offset of a register without a name.
std::string named(std::uint32_t offset) {
  const std::string name = registers::name(offset);
  const std::string hex = fmt::format("{:#x}", offset);
  return name == hex ? hex : fmt::format("{} {}", name, hex);
}

bool is_hsp(std::uint32_t offset) { return offset == registers::HSP_MARK || offset == registers::HSP_ACKNOWLEDGE; }

// The control register is read back after this many data words.
constexpr std::size_t AUTOLOADER_WORDS_PER_READ_BACK = 32;

}  // namespace

void AccessOrder::settle(bool load, std::uint32_t offset) {
  if (!owed_) return;
  if (load && offset == owed_->offset) {
    // A wait on the same register may follow the read-back at once: its first
    // load is the second one, and settles it.
    if (++owed_->loads == 1 && owed_->wait_may_follow) return;
    owed_.reset();
    return;
  }
  const ReadBack owed = *owed_;
  owed_.reset();
  if (owed.loads > 0) return;
  device_.violation(fmt::format("{} not read back after {} {}, before the next register access: a {} {}",
                                named(owed.offset), owed.after, owed.count, load ? "load of" : "store to",
                                named(offset)));
}

void AccessOrder::slept() {
  if (!owed_) return;
  const ReadBack owed = *owed_;
  owed_.reset();
  // A host that polls the register it marked with a single load before its
  // first sleep has taken the wait's first load for the read-back.
  device_.violation(
      fmt::format("{} not read back after {} {}: {} load{} of it and then a wait, expected the "
                  "read-back before the wait's first load",
                  named(owed.offset), owed.after, owed.count, owed.loads, owed.loads == 1 ? "" : "s"));
}

void AccessOrder::loaded(std::uint32_t offset, std::uint32_t value) {
  settle(true, offset);
  if (offset == registers::HSP_MARK && (value & registers::HSP_MARK_MASK) == 0 &&
      device_.stage() == EmulatedDevice::Stage::SecondaryLoader) {
    clear_seen_with_sentinel_ = transport_holds_sentinel();
  }
}

void AccessOrder::stored(std::uint32_t offset, std::uint32_t value) {
  settle(false, offset);
  if (offset == registers::AUTOLOADER_CONTROL) autoloader_words_ = 0;
  if (offset == registers::AUTOLOADER_DATA && ++autoloader_words_ % AUTOLOADER_WORDS_PER_READ_BACK == 0) {
    owed_ = ReadBack{registers::AUTOLOADER_CONTROL, "autoloader data word", autoloader_words_, false};
  }
  if (!is_hsp(offset)) return;
  const std::uint32_t mark = value & registers::HSP_MARK_MASK;
  if (mark != 0) owed_ = ReadBack{offset, "mark", mark, true};
  if (offset != registers::HSP_MARK) return;
  if (mark != 0 && device_.stage() == EmulatedDevice::Stage::SecondaryLoader && transport_holds_sentinel() &&
      !clear_seen_with_sentinel_) {
    device_.violation(fmt::format(
        "execute sentinel handed over on {} without a wait: the mark was not read 0 after the sentinel was in the "
        "transport buffer",
        named(offset)));
  }
  clear_seen_with_sentinel_ = false;
}

bool AccessOrder::transport_holds_sentinel() const {
  const std::span<const std::uint8_t> transport = device_.host_buffer(transport_format::BUFFER_INDEX);
  constexpr std::size_t HEAD = 8;
  if (transport.size() < HEAD) return false;
  for (std::size_t i = 0; i < HEAD; ++i) {
    if (transport[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace zor::emulator
