/*
 * Keeps the current device list and its version under one mutex and gives readers copies. Waiters
 * compare versions instead of relying on the signal, so a list published before they began to wait
 * is not missed.
 */
#include "device_board.hpp"

namespace zor::device_plugin {

bool DeviceBoard::publish(std::vector<PluginDevice> devices) {
  {
    std::lock_guard lock(mutex_);
    // Version 0 means nothing was published yet, so even an empty first list gets through and
    // becomes version 1.
    if (current_.version != 0 && current_.devices == devices) return false;
    current_.devices = std::move(devices);
    ++current_.version;
  }
  changed_.notify_all();
  return true;
}

DeviceBoard::Snapshot DeviceBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<DeviceBoard::Snapshot> DeviceBoard::wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout,
                                                             const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  bool stop = false;
  changed_.wait_for(lock, timeout, [&] {
    // Runs with the mutex held, so `give_up` must not call back into this board, or it would
    // deadlock.
    stop = give_up();
    return stop || current_.version != seen;
  });
  if (stop || current_.version == seen) return std::nullopt;
  return current_;
}

void DeviceBoard::wake_all() {
  // Taking the lock orders the caller's flag before a waiter's next check.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace zor::device_plugin
