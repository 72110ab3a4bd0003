// The start-up handshake: the host posts mark 1, waits for the application to
// answer, attaches every host page under its index, hands control over and
// waits for the application to confirm that it has taken the pages.

#include <algorithm>
#include <chrono>
#include <random>

#include "host_call_runner.hpp"
#include "zor/base/try.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

Result<> HostCallRunner::start() {
  // Starting twice would attach every page a second time and rerun a handshake
  // the application has already finished.
  if (started_) return tl::unexpected(DriverError::invalid("host session already started"));
  // One session per device: a second one would detach every buffer, this
  // session's pages included, and attach its own under the same indexes.
  if (!claim_) claim_.emplace(ZOR_TRY(device_->claim_session()));
  ZOR_EVENT(Level::Info, "zor_driver", "starting host exchange session",
            {"startup_mark", std::uint64_t{protocol_.startup_mark}});
  device_->report(steps::SessionStartBegun{protocol_.startup_mark});
  ZOR_TRY(device_->write(reg::host_interface::REGISTER, reg::host_interface::ATTACH));
  delay_host_write();
  ZOR_TRY(device_->set_mark(reg::hsp::HAND_OVER));
  ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::SessionHandshake));
  ZOR_TRY(attach());
  ZOR_TRY(acknowledge_device());
  ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::PagesTaken));
  started_ = true;
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange session started");
  device_->report(steps::SessionStarted{});
  return {};
}

Result<> HostCallRunner::attach() {
  ZOR_EVENT(Level::Info, "zor_driver", "attaching host exchange pages",
            {"pages", std::uint64_t{protocol_.attach_order.size()}});
  ZOR_TRY(device_->detach_all_buffers());
  // Nothing of this session is attached any more: keeping the old record would
  // list pages twice and the session would no longer count as attached.
  attached_pages_.clear();
  for (std::uint32_t index : protocol_.attach_order) {
    auto page = pages_.map.find(index);
    if (page == pages_.map.end())
      return tl::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    ZOR_TRY(device_->write(reg::host_interface::REGISTER, reg::host_interface::ATTACH));
    auto attached = device_->attach_buffer(index, pages_.arena.data() + page->second.offset, page->second.size);
    if (!attached) {
      detach_recorded_pages();
      return attached;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

Result<> HostCallRunner::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(reg::hsp::ACKNOWLEDGE, reg::hsp::HAND_OVER);
}

void HostCallRunner::set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay) {
  write_jitter_ = HostWriteJitter{std::mt19937_64(seed), std::max(max_delay, std::chrono::nanoseconds::zero())};
}

void HostCallRunner::delay_host_write() {
  if (!write_jitter_) return;
  // Whole microseconds, truncated; a nanosecond count always fits in 64 bits as microseconds.
  const auto max_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay).count());
  std::uniform_int_distribution<std::uint64_t> draw(0, max_micros);
  const std::uint64_t delay = draw(write_jitter_->rng);
  ZOR_EVENT(Level::Trace, "zor_driver", "delaying host synchronization write", {"delay_micros", delay});
  device_->platform().sleep_for(std::chrono::microseconds(delay));
}

}  // namespace zor::driver
