// Synchronisation marks: the host posts a 16-bit mark on an HSP register and
// waits for the device to set the field back; the autoloader shows a busy bit.

#include <algorithm>
#include <chrono>

#include "zor/base/try.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

namespace {

// A negative time-out waits as a zero one does: one read.
std::chrono::nanoseconds non_negative(std::chrono::nanoseconds timeout) {
  return std::max(timeout, std::chrono::nanoseconds::zero());
}

// `now` plus `timeout`; a deadline past the clock's range is no deadline at all.
std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now, std::chrono::nanoseconds timeout) {
  timeout = non_negative(timeout);
  if (now > std::chrono::nanoseconds::max() - timeout) return std::chrono::nanoseconds::max();
  return now + timeout;
}

}  // namespace

Result<> Device::set_mark(std::uint32_t mark) { return write_sync_mark(reg::hsp::MARK, mark); }

Result<> Device::write_sync_mark(reg::MarkRegister target, std::uint32_t mark) {
  if (mark > reg::hsp::Mark::MAX) return tl::unexpected(DriverError::invalid("HSP mark out of range"));
  ZOR_TRY(write(target, mark));
  // The read-back makes sure the posted write has reached the device.
  return read(target).map([](std::uint32_t) {});
}

Result<> Device::wait_mark(reg::MarkRegister target, std::uint32_t expected, std::chrono::nanoseconds timeout,
                           steps::WaitFor purpose) const {
  ZOR_EVENT(Level::Trace, "zor_driver", "waiting for HSP mark", {"register", hex_address(target.offset())},
            {"expected", std::uint64_t{expected}},
            {"timeout_ms", static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(non_negative(timeout)).count())});
  report(steps::WaitBegun{target.offset(), expected, non_negative(timeout), purpose});
  const auto deadline = deadline_after(platform_->monotonic_now(), timeout);
  for (;;) {
    auto value = ZOR_TRY(read(target));
    const std::uint32_t observed = reg::hsp::Mark::in(value);
    if (observed == expected) {
      ZOR_EVENT(Level::Trace, "zor_driver", "observed HSP mark", {"register", hex_address(target.offset())},
                {"observed", std::uint64_t{observed}});
      report(steps::WaitEnded{target.offset(), observed, purpose});
      return {};
    }
    if (platform_->monotonic_now() >= deadline) {
      return tl::unexpected(DriverError::timeout(
          fmt::format("HSP register {}: expected {}, observed {}", hex_address(target.offset()), expected, observed)));
    }
    platform_->sleep_for(reg::POLL_INTERVAL);
  }
}

Result<> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const auto deadline = deadline_after(platform_->monotonic_now(), timeout);
  for (;;) {
    auto value = ZOR_TRY(read(reg::autoloader::control::REGISTER));
    if (reg::autoloader::control::Busy::in(value) == 0) return {};
    if (platform_->monotonic_now() >= deadline) return tl::unexpected(DriverError::timeout("hardware autoloader"));
    platform_->sleep_for(reg::POLL_INTERVAL);
  }
}

}  // namespace zor::driver
