// Bringing an opened device into a known state: reset through the mailbox,
// then the replay of a recorded device configuration.

#include <cstring>

#include "device_data.hpp"
#include "zor/base/try.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

namespace {
constexpr std::uint32_t RESET_REQUEST = 0x4078020E;
// Selects the upper half of a word, the part a reply must share with its request: 0x40780000 would
// match the reset request, 0x40790000 would not.
constexpr std::uint32_t REPLY_KIND_MASK = 0xFFFF0000;
constexpr std::uint8_t CONFIGURATION_MAGIC[8] = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0};
// The eight magic bytes and a little-endian u32 entry count; the entries follow directly.
constexpr std::size_t CONFIGURATION_HEADER = 12;
}  // namespace

// Monitoring is stopped before the reset and started again only after a matching reply. Nothing is
// rolled back on failure: an unexpected reply returns with monitoring still stopped.
Result<> Device::initialize() {
  ZOR_EVENT(Level::Info, "zor_driver", "initializing ZOR device");
  report(steps::InitialisationBegun{});
  ZOR_TRY(ioctl_value(request::STOP_MONITORING, 0, "stop monitoring"));

  const MailboxMessage reset{{RESET_REQUEST, 0, 0, 0, 0}};
  auto reply = ZOR_TRY(mailbox(reset));
  if ((reply.words[0] & REPLY_KIND_MASK) != (reset.words[0] & REPLY_KIND_MASK)) {
    return tl::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  ZOR_TRY(ioctl_value(request::START_MONITORING, 0, "start monitoring"));
  ZOR_TRY(ioctl_value(request::ACCUMULATE_ERRORS, 0, "accumulate errors"));
  ZOR_TRY(ioctl_value(request::NOTIFY_RESET, 0, "notify reset"));
  const std::uint32_t id = 0;
  ZOR_TRY(ioctl_pointer(request::SET_SECONDARY_ID, &id, "set secondary ZOR ID"));
  ZOR_EVENT(Level::Info, "zor_driver", "ZOR device initialized");
  report(steps::InitialisationDone{});
  return {};
}

Result<> Device::replay_configuration(std::span<const std::uint8_t> bytes) {
  // The length is tested first, so that neither memcmp nor the count at offset 8 reads past the
  // end.
  if (bytes.size() < CONFIGURATION_HEADER ||
      std::memcmp(bytes.data(), CONFIGURATION_MAGIC, sizeof CONFIGURATION_MAGIC) != 0) {
    return tl::unexpected(DriverError::invalid("bad configuration image"));
  }
  const std::uint32_t count = ZOR_TRY(read_u32(bytes, 8));
  ZOR_EVENT(Level::Info, "zor_driver", "replaying device configuration", {"register_writes", std::uint64_t{count}});
  report(steps::ReplayBegun{count});
  // Each entry takes 8 bytes, so a count of 3 needs exactly 12 + 24 = 36 bytes. The product is
  // taken in 64 bits because 8 * 0x20000000 would wrap to 0 in 32. Checking before the loop keeps
  // an image of the wrong length from writing any register.
  if (bytes.size() != CONFIGURATION_HEADER + 8 * std::uint64_t{count}) {
    return tl::unexpected(DriverError::invalid("bad configuration image size"));
  }

  std::uint64_t skipped_host_sync_writes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // An entry is an offset followed by its value: entry 2 has its offset at byte 28 and its value
    // at byte 32.
    const std::uint32_t offset = ZOR_TRY(read_u32(bytes, CONFIGURATION_HEADER + 8 * i));
    const std::uint32_t value = ZOR_TRY(read_u32(bytes, CONFIGURATION_HEADER + 8 * i + 4));
    // The HSP registers carry the host-exchange protocol; a captured write to
    // them would replay a stale protocol state.
    if (reg::hsp::is_hsp(offset)) {
      ++skipped_host_sync_writes;
      continue;
    }
    ZOR_TRY(write_recorded(offset, value));
  }

  // The replay skipped the HSP registers, so they may still hold earlier marks; the phase
  // handshake starts by waiting for an acknowledge mark of 0.
  ZOR_TRY(clear_host_sync_marks());
  ZOR_EVENT(Level::Debug, "zor_driver", "discarded captured HSP protocol writes",
            {"skipped_host_sync_writes", skipped_host_sync_writes});
  report(steps::ReplayDone{skipped_host_sync_writes});
  return {};
}

Result<> Device::clear_host_sync_marks() {
  for (const reg::MarkRegister& hsp_register : {reg::hsp::MARK, reg::hsp::ACKNOWLEDGE}) {
    ZOR_TRY(write(hsp_register, 0));
    auto value = ZOR_TRY(read(hsp_register));
    // Only the mark field has to read back as 0; other bits of the register do not count.
    const std::uint32_t observed = reg::hsp::Mark::in(value);
    if (observed != 0) {
      return tl::unexpected(DriverError::invalid(
          fmt::format("HSP register {} did not clear: observed {}", hex_address(hsp_register.offset()), observed)));
    }
  }
  return {};
}

}  // namespace zor::driver
