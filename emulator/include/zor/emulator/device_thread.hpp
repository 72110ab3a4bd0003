#pragma once
// DeviceThread: runs an emulated device on its own thread in real time, as a
// device runs beside the host: the host's register accesses land in the
// configuration space, and the device acts on them from there. The emulator
// must use Timing::RealTime and outlive the thread, which stops when destroyed.
//
// It polls fast while the device has work scheduled or its registers changed
// lately, and backs off gradually after a spell of idleness; `wake` (called on
// every request the host makes) brings it back to the fast poll at once.
//
// The thread takes no signals, from its first instruction on: a Ctrl-C meant for
// the host program must reach the thread that stops it, never the device.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zor/emulator/emulator.hpp"

namespace zor::emulator {

class DeviceThread {
 public:
  // The poll while busy; after a short spell of idleness each poll doubles up
  // to IDLE_POLL, and after a long one up to DORMANT_POLL. A store that starts
  // a hand-over is seen within the poll of the moment (1 ms in the pauses of a
  // running job, 10 ms on a device left alone), well inside the host's
  // second-long wait deadlines; everything after it runs at the fast poll.
  // Every timed wake costs about 20 µs of CPU on a virtual machine, so a
  // 1 ms poll alone would use 2 % of a core; the dormant poll uses 0.2 %.
  static constexpr std::chrono::microseconds BUSY_POLL{20};
  static constexpr std::chrono::microseconds IDLE_POLL{1000};
  static constexpr std::chrono::microseconds DORMANT_POLL{10000};
  static constexpr std::chrono::milliseconds IDLE_SPELL{50};
  static constexpr std::chrono::milliseconds DORMANT_SPELL{1000};

  explicit DeviceThread(Emulator& emulator);
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // The host made a request: poll fast again from now on.
  void wake();

 private:
  void loop(Emulator& emulator);

  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::uint64_t wakes_ = 0;
  std::thread thread_;
};

}  // namespace zor::emulator
