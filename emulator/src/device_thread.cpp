#include "zor/emulator/device_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>

namespace zor::emulator {

namespace {

// A thread started with every signal blocked. A new thread inherits its
// creator's mask, so the creator blocks them around the start and restores its
// own after: blocking them on the new thread itself would leave a moment in
// which a signal could land there.
template <typename Function>
std::thread start_without_signals(Function function) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread(std::move(function));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

DeviceThread::DeviceThread(Emulator& emulator)
    : thread_(start_without_signals([this, &emulator] { loop(emulator); })) {}

DeviceThread::~DeviceThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_one();
  thread_.join();
}

void DeviceThread::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  woken_.notify_one();
}

void DeviceThread::loop(Emulator& emulator) {
  using Clock = std::chrono::steady_clock;
  EmulatedDevice& device = emulator.device();
  auto last_activity = Clock::now();
  Clock::duration poll = BUSY_POLL;
  std::uint64_t fingerprint = device.modelled_registers_fingerprint();
  std::unique_lock lock(mutex_);
  std::uint64_t seen_wakes = wakes_;
  while (!stopping_) {
    lock.unlock();
    device.run();
    const std::uint64_t now_fingerprint = device.modelled_registers_fingerprint();
    const auto now = Clock::now();
    if (now_fingerprint != fingerprint || device.has_scheduled_work()) last_activity = now;
    fingerprint = now_fingerprint;
    lock.lock();
    if (wakes_ != seen_wakes) last_activity = now;
    seen_wakes = wakes_;
    // Busy: the fast poll. Idle for a spell: each poll twice as long as the
    // last, up to the slowest the idleness allows.
    const auto idle = now - last_activity;
    const Clock::duration slowest = idle < DORMANT_SPELL ? Clock::duration(IDLE_POLL) : Clock::duration(DORMANT_POLL);
    poll = idle < IDLE_SPELL ? Clock::duration(BUSY_POLL) : std::min(poll * 2, slowest);
    woken_.wait_for(lock, poll, [&] { return stopping_ || wakes_ != seen_wakes; });
  }
}

}  // namespace zor::emulator
