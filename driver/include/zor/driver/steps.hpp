#pragma once
// Steps: what the driver does, as typed records for a StepObserver (the tools'
// trace and progress bars follow a run through them). Each step is reported by
// the same driver function that emits its log event, right beside it; a step
// without a log event emits none. Text fields are views valid only for the
// duration of the on_step call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace zor::driver {

namespace steps {

// Bring-up: the node opened and attached, the device reset, its configuration replayed.
struct OpenBegun {
  std::string_view path;
};
struct OpenDone {
  std::string_view path;
};
struct InitialisationBegun {};
struct InitialisationDone {};
struct ReplayBegun {
  std::uint64_t register_writes = 0;
};
struct ReplayDone {
  std::uint64_t skipped_host_sync_writes = 0;
};

// Loading: the secondary loader installed, every batch of tiles handed over
// through the transport buffer, then the execute sentinel and the start mark.
struct LoadBegun {
  std::uint64_t tile_count = 0;
  std::uint64_t batches = 0;
  std::uint32_t final_mark = 0;
};
struct SecondaryLoaderInstallBegun {
  std::uint64_t tile_count = 0;
  std::uint64_t bootloader_bytes = 0;
};
struct SecondaryLoaderInstalled {};
// The transport buffer's memory is about to be mapped and attached; it is set up
// once TransportBufferSetUp follows.
struct TransportBufferSetUpBegun {
  std::uint32_t index = 0;
  std::uint64_t bytes = 0;
};
struct TransportBufferSetUp {
  std::uint32_t index = 0;
  std::uint64_t bytes = 0;
};
struct BatchSubmitted {
  std::uint64_t batch = 0;
  std::uint64_t first_tile = 0;
  std::uint64_t transport_bytes = 0;
};
// The device has cleared the hand-over mark of this batch.
struct BatchTaken {
  std::uint64_t batch = 0;
};
// The device has taken the execute sentinel.
struct ExecuteSentinelTaken {};
// The application has answered its first mark.
struct StartMarkTaken {
  std::uint32_t mark = 0;
};
struct LoadDone {
  std::uint64_t tile_count = 0;
};

// Host-exchange session and its calls.
struct SessionStartBegun {
  std::uint32_t startup_mark = 0;
};
struct SessionStarted {};
struct CallBegun {
  std::string_view call;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  bool streamed = false;
};
// A phase opens before the host waits for the device to be idle.
struct PhaseBegun {
  std::string_view call;
  std::uint32_t phase = 0;
};
struct PhaseHandedOver {
  std::string_view call;
  std::uint32_t phase = 0;
};
struct PhaseHandedBack {
  std::string_view call;
  std::uint32_t phase = 0;
};
struct CallCompleted {
  std::string_view call;
  std::uint64_t output_bytes = 0;
};

// What a wait on an HSP register is for.
enum class WaitFor {
  BatchTaken,               // the device takes a batch of tiles
  ReadyForExecuteSentinel,  // the loader is idle before the execute sentinel
  ExecuteSentinel,          // the device takes the execute sentinel
  InitialSync,              // the application answers its first mark
  SessionHandshake,         // the application answers the session's hand-over
  PagesTaken,               // the application has taken the attached pages
  IdleBeforeHandOver,       // the device is idle before a phase is handed over
  PhaseHandBack,            // the device hands a phase back
};

struct WaitBegun {
  std::uint32_t hsp_register = 0;
  std::uint32_t expected = 0;
  std::chrono::nanoseconds timeout{};  // never negative
  WaitFor purpose{};
};
// Only a wait that saw its mark ends; a time-out is the failing step's error.
struct WaitEnded {
  std::uint32_t hsp_register = 0;
  std::uint32_t observed = 0;
  WaitFor purpose{};
};

// Teardown.
struct PagesDetached {
  std::uint64_t pages = 0;
};
struct TransportBufferReleased {};
struct ConfigurationUnmapped {};
struct NodeClosed {};

}  // namespace steps

using Step =
    std::variant<steps::OpenBegun, steps::OpenDone, steps::InitialisationBegun, steps::InitialisationDone,
                 steps::ReplayBegun, steps::ReplayDone, steps::LoadBegun, steps::SecondaryLoaderInstallBegun,
                 steps::SecondaryLoaderInstalled, steps::TransportBufferSetUpBegun, steps::TransportBufferSetUp,
                 steps::BatchSubmitted, steps::BatchTaken, steps::ExecuteSentinelTaken, steps::StartMarkTaken,
                 steps::LoadDone, steps::SessionStartBegun, steps::SessionStarted, steps::CallBegun, steps::PhaseBegun,
                 steps::PhaseHandedOver, steps::PhaseHandedBack, steps::CallCompleted, steps::WaitBegun,
                 steps::WaitEnded, steps::PagesDetached, steps::TransportBufferReleased, steps::ConfigurationUnmapped,
                 steps::NodeClosed>;

// Receives a device's steps on the thread that does them, in order. It must
// outlive the device it is given to.
class StepObserver {
 public:
  virtual ~StepObserver() = default;
  virtual void on_step(const Step& step) = 0;
};

// Reports `step` to `observer`, if any; without one the step is never built into a Step.
template <typename S>
void report_step(StepObserver* observer, const S& step) {
  if (observer != nullptr) observer->on_step(Step(step));
}

}  // namespace zor::driver
