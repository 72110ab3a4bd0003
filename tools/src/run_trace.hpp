#pragma once
// RunTrace: what `zor run` did, as a Chrome trace-event document (it opens in
// the Chromium DevTools Performance panel, Perfetto and speedscope). Spans come
// from the command's own steps and from the device's steps (open,
// initialisation, replay, load, the secondary loader's installation, the
// transport buffer's set-up, each batch, each wait named by what it waits for,
// session start, each call and its phases, clean-up); an instant event marks
// every register access and every kernel request or host-memory mapping seen by
// a TracingPlatform. The run is one process of the file, named by metadata,
// with its spans, register accesses and requests on three named tracks, whose
// thread ids the sink hands out (no other track of the file has them). Every
// end event repeats its begin's name and category (viewers pair them by both),
// no event carries empty args, and times are the monotonic clock's
// microseconds, so that a device's trace taken on the same machine lines up;
// each hand-over to the device starts a flow ("load hand-over N" for the
// batches and the execute sentinel, "phase hand-over N" for the phases of all
// calls) that a device's trace finishes where the device picks it up.
// Each event goes to the sink as it happens, the process's metadata first,
// and nothing of the run is kept but the spans still open; several RunTraces,
// one per device and each a process of its own, may share one sink.
// Steps may arrive from one thread at a time; the recorder locks for safety.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace_event_sink.hpp"
#include "zor/driver/steps.hpp"
#include "zor/driver/tracing_platform.hpp"

namespace zor::tools {

// A process of a trace file: an id unique in the file (an OS process id, or
// any other number) and the name viewers label its tracks with.
struct TraceProcess {
  int id = 0;
  std::string name;
};

// The tracks of a run's process, in the order viewers list them.
enum class RunTrack { Steps, Registers, Requests };

// Microseconds of the monotonic clock: the time base of every trace `zor` and
// `zor-emulate` write.
double monotonic_microseconds();

class RunTrace final : public driver::StepObserver {
 public:
  // Names the process and its tracks in `sink`, which must outlive the trace.
  // `flow_scope` begins the ids of the hand-overs' flows, since flow ids are
  // global to a file: empty for a run on one device, the device's name beside
  // others ("zor1 load hand-over 0"), as zor-emulate's devices end them when it
  // serves several nodes.
  RunTrace(TraceProcess process, TraceEventSink& sink, std::string flow_scope = "");

  // A span of the command's own, closed by end_step.
  void begin_step(const std::string& name);
  void end_step(const std::string& name);

  // The thread id of `track` in the sink.
  int thread_id(RunTrack track) const { return thread_ids_[static_cast<std::size_t>(track)]; }

  void on_step(const driver::Step& step) override;
  void observe(const driver::PlatformCall& call);

  // Closes every span still open, at the time of the call: the run is over,
  // and steps heard after it (from work that has not stopped yet) are dropped.
  void finish();

 private:
  struct OpenSpan {
    std::string name;
    std::string category;
  };

  nlohmann::json event(const std::string& name, const std::string& category, const char* phase, RunTrack track,
                       nlohmann::json args = nlohmann::json::object()) const;
  void begin(const std::string& name, const std::string& category, nlohmann::json args = nlohmann::json::object());
  // Ends spans from the innermost outwards down to and including the innermost
  // one called `name`; nothing if no such span is open.
  void end(const std::string& name);
  // The same, for the innermost span of `category`.
  void end_category(const std::string& category);
  void end_down_to(std::size_t index);
  void instant(const std::string& name, RunTrack track, nlohmann::json args);
  // The start of a flow arrow from the innermost open span to where a device's
  // trace picks up the hand-over `id`.
  void hand_over(const std::string& id);
  std::string wait_name(driver::steps::WaitFor purpose) const;

  std::mutex mutex_;
  TraceProcess process_;
  std::string flow_scope_;
  TraceEventSink& sink_;
  std::array<int, 3> thread_ids_;  // by RunTrack
  bool finished_ = false;
  std::vector<OpenSpan> open_;  // outermost first
  // What the waits that follow are about: the latest batch submitted, the phase under way.
  std::uint64_t batch_ = 0;
  std::uint64_t batches_ = 0;
  std::uint32_t phase_ = 0;
  std::uint64_t phases_handed_over_ = 0;  // in the run, across calls
};

}  // namespace zor::tools
