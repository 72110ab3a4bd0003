#pragma once
// One device's share of `zor run`: the device (the system's, or one emulated in
// this process), the platforms and observers its work goes through, and what
// the work produced; and the run of every device at once, a thread each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_choice.hpp"
#include "progress_board.hpp"
#include "run_progress.hpp"
#include "run_trace.hpp"
#include "trace_file.hpp"
#include "zor/driver/stoppable_platform.hpp"
#include "zor/driver/tracing_platform.hpp"
#include "zor/driver/transport_memory.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/package/application.hpp"

namespace zor::tools {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Hands each step to every observer given (a null one is skipped).
class FanOutObserver final : public driver::StepObserver {
 public:
  explicit FanOutObserver(std::vector<driver::StepObserver*> observers) : observers_(std::move(observers)) {}
  void on_step(const driver::Step& step) override {
    for (driver::StepObserver* observer : observers_) {
      if (observer != nullptr) observer->on_step(step);
    }
  }

 private:
  std::vector<driver::StepObserver*> observers_;
};

// The device the work runs on: the operating system's, or an emulated one in
// this process with its device thread, which ZOR_EMULATE_STALL_FROM can make
// stop taking loader hand-overs from the given one on (to try time-outs and Ctrl-C).
class DeviceUnderTest {
 public:
  DeviceUnderTest(bool emulate, const std::string& node);
  ~DeviceUnderTest() { thread_.reset(); }

  driver::Platform& platform() {
    return emulator_ ? static_cast<driver::Platform&>(*emulator_) : driver::linux_platform();
  }
  emulator::Emulator* emulator() { return emulator_.get(); }

  // What the emulated device holds once the host has cleaned up: buffer indexes
  // still attached and exchange-buffer registers left in their loading state.
  void note_after_clean_up();

  // The emulated device's report on standard error, `which` after "emulated
  // device" (" /dev/zor1" beside other devices); false if it saw a protocol violation.
  bool report(const std::string& which = "") const;

 private:
  std::unique_ptr<emulator::Emulator> emulator_;
  std::unique_ptr<emulator::DeviceThread> thread_;
  std::vector<std::uint32_t> attached_;
  std::size_t loading_registers_ = 0;
};

// One timed step of the work.
struct Step {
  std::string name;
  double milliseconds = 0;
};

// The device work of a run and what it produced; filled on the worker thread.
struct Work {
  std::vector<Step> steps;
  std::optional<std::string> error;  // "step: library error text"
  std::optional<std::vector<std::uint8_t>> output;
};

// What every device of a run is given: read once, before any device is
// touched, and only read from the devices' threads.
struct Inputs {
  package::Application application;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> input;
  std::optional<std::vector<std::uint8_t>> expected;
  bool bring_up_only = false;
  std::uint32_t final_mark = 0;
};

// One device's share of a run: the device, the platforms its work goes
// through, its observers, and what the work produced. Made on the calling
// thread; `work` runs on a thread of its own, and the rest is read after it ended.
class DeviceRun {
 public:
  // `trace_file` (may be null) and `board` (may be null) must outlive the run;
  // `flow_scope` scopes the trace's flows to this device (see RunTrace).
  DeviceRun(DeviceChoice choice, TraceFile* trace_file, TraceProcess process, std::string flow_scope,
            std::FILE* terminal, ProgressBoard* board, std::size_t row);

  const DeviceChoice& choice() const { return choice_; }
  const Work& result() const { return work_; }
  RunProgress& progress() { return *progress_; }
  DeviceUnderTest& device() { return device_; }

  // Safe from any thread: the work winds down at its next step or poll.
  void request_stop() { platform_->request_stop(); }
  // Closes the spans the work left open; safe from any thread.
  void finish_trace() {
    if (trace_) trace_->finish();
  }

  // Sets up the memory the load will hand the tiles over in, to fill while
  // the package is read and the device brought up; a traced step of its own.
  // Memory the system refuses now is asked for again by the load, which
  // reports the refusal as its own.
  void prepare_transport_memory();

  // Brings the device up and, unless that is all, loads the package, starts a
  // session and runs the call; then cleans up, whatever happened.
  void work(const Inputs& inputs, const std::string& call);

 private:
  DeviceChoice choice_;
  DeviceUnderTest device_;
  std::unique_ptr<RunTrace> trace_;
  std::optional<driver::TracingPlatform> tracing_;
  std::unique_ptr<driver::StoppablePlatform> platform_;
  std::optional<RunProgress> progress_;
  std::optional<FanOutObserver> observers_;
  std::optional<driver::TransportMemory> memory_;
  Work work_;
};

// Runs every device's work at once, one thread each (the calling thread's
// alone for a single device), and returns when all have ended.
void run_on_every_device(const std::vector<std::unique_ptr<DeviceRun>>& runs, const Inputs& inputs,
                         const std::string& call);

}  // namespace zor::tools
