#pragma once
// DeviceThread: runs an emulated device on its own thread in real time, as a
// device runs beside the host: the host's register accesses land in the
// configuration space, and the device acts on them from there. The emulator
// must use Timing::RealTime and outlive the thread, which stops when destroyed.

#include <atomic>
#include <chrono>
#include <thread>

#include "zor/emulator/emulator.hpp"

namespace zor::emulator {

class DeviceThread {
 public:
  explicit DeviceThread(Emulator& emulator)
      : thread_([this, &emulator] {
          while (!stopping_.load(std::memory_order_acquire)) {
            emulator.device().run();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        }) {}
  ~DeviceThread() {
    stopping_.store(true, std::memory_order_release);
    thread_.join();
  }
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zor::emulator
