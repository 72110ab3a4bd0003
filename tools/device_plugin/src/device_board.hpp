#pragma once
// The advertised device list shared between the daemon's loop, which publishes
// every new list, and the gRPC handlers, which read it and wait for the next.
// Thread-safe; each published list that differs from the last gets a new version.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "device_inventory.hpp"

namespace zor::device_plugin {

class DeviceBoard {
 public:
  struct Snapshot {
    std::vector<PluginDevice> devices;
    std::uint64_t version = 0;
  };

  // Makes `devices` the current list; returns whether it differs from the last
  // one (only then are waiters woken).
  bool publish(std::vector<PluginDevice> devices);
  Snapshot snapshot() const;
  // The list once its version is no longer `seen`; nullopt when `timeout`
  // passes first or `give_up` (checked on every wake) says so.
  std::optional<Snapshot> wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout,
                                     const std::function<bool()>& give_up);
  // Wakes every waiter to check its `give_up`.
  void wake_all();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Snapshot current_;
};

}  // namespace zor::device_plugin
