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
  give_start_mark_time();
  ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::SessionHandshake));
  ZOR_TRY(attach());
  ZOR_TRY(acknowledge_device());
  ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::PagesTaken));
  started_ = true;
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange session started");
  device_->report(steps::SessionStarted{});
  return {};
}

void HostCallRunner::give_start_mark_time() {
  // In a second session on one load the acknowledge register already reads the
  // 0 the last session left, so the wait that follows may end before the
  // application has seen this mark, and the attaches run under it. No
  // acknowledgement of a new session exists; the application takes the mark off
  // the mark register as it answers it, so the host gives it a few milliseconds
  // to, and then goes on as before whatever the register holds: an application
  // that leaves the mark standing costs the grace, never a failure.
  Platform& platform = device_->platform();
  const auto deadline = platform.monotonic_now() + reg::hsp::START_MARK_GRACE;
  for (;;) {
    const auto mark = device_->read(reg::hsp::MARK);
    if (!mark || reg::hsp::Mark::in(*mark) == 0 || platform.monotonic_now() >= deadline) return;
    platform.sleep_for(reg::POLL_INTERVAL);
  }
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
