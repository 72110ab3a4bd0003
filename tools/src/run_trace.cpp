/*
 * Turns driver steps and platform calls into Chrome trace events and appends them to a sink. Steps
 * become nested spans on one track, where a stack of open spans pairs each end with its begin;
 * platform calls become instants on the two other tracks. Batch and phase numbers remembered from
 * earlier steps name the waits and flows that follow. The step, observe and finish entry points
 * share one mutex, which the span helpers expect to be held already. Finishing closes whatever is
 * open, and later events are dropped.
 */
#include "run_trace.hpp"

#include <chrono>

#include <fmt/format.h>

#include "zor/base/error_shape.hpp"
#include "zor/driver/error.hpp"
#include "zor/driver/registers.hpp"

namespace zor::tools {

namespace {

using driver::hex_address;
using driver::steps::WaitFor;

// Metadata that names a process or one of its tracks; sort indexes keep the tracks in this order.
nlohmann::json metadata(const char* name, int process, int track, nlohmann::json args) {
  return {{"name", name}, {"ph", "M"}, {"pid", process}, {"tid", track}, {"args", std::move(args)}};
}

}  // namespace

// Trace timestamps are in microseconds. The steady clock keeps spans from jumping when the wall
// clock is set, and its common epoch puts several runs in one process on the same timeline.
double monotonic_microseconds() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Draws three track ids from the sink and writes the naming metadata at once, ahead of this run's
// first event. The sink is held for the object's life, so it must outlive it.
RunTrace::RunTrace(TraceProcess process, TraceEventSink& sink, std::string flow_scope)
    : process_(std::move(process)),
      flow_scope_(std::move(flow_scope)),
      sink_(sink),
      thread_ids_{sink.new_track_id(), sink.new_track_id(), sink.new_track_id()} {
  // The process's own metadata goes on its first track, so that every event of
  // the file names a thread of its own process.
  sink_.append(metadata("process_name", process_.id, thread_id(RunTrack::Steps), {{"name", process_.name}}));
  const std::pair<RunTrack, const char*> tracks[] = {
      {RunTrack::Steps, "steps"}, {RunTrack::Registers, "registers"}, {RunTrack::Requests, "requests"}};
  int sort_index = 0;
  // The sort index is raised before use: steps get 1, registers 2 and requests 3.
  for (const auto& [track, name] : tracks) {
    sink_.append(metadata("thread_name", process_.id, thread_id(track), {{"name", name}}));
    sink_.append(metadata("thread_sort_index", process_.id, thread_id(track), {{"sort_index", ++sort_index}}));
  }
}

// Stamps the time at which the event is built, so callers build it when the thing happens;
// end_down_to replaces the stamp.
nlohmann::json RunTrace::event(const std::string& name, const std::string& category, const char* phase, RunTrack track,
                               nlohmann::json args) const {
  nlohmann::json event = {{"name", name},       {"cat", category},
                          {"ph", phase},        {"ts", monotonic_microseconds()},
                          {"pid", process_.id}, {"tid", thread_id(track)}};
  // Viewers show empty args in the span's name.
  if (!args.empty()) event["args"] = std::move(args);
  return event;
}

// Appends the begin event and remembers name and category, by which end and end_category later
// find the span.
void RunTrace::begin(const std::string& name, const std::string& category, nlohmann::json args) {
  sink_.append(event(name, category, "B", RunTrack::Steps, std::move(args)));
  open_.push_back({name, category});
}

// Closes spans from the innermost outwards, since end events must mirror the begins on a track.
// With loader, batch 2 and a wait open, index 1 closes the wait, then batch 2, and leaves loader
// open; index 0 closes everything.
void RunTrace::end_down_to(std::size_t index) {
  // One time for all: spans closed together end together.
  const double at = monotonic_microseconds();
  while (open_.size() > index) {
    nlohmann::json closing = event(open_.back().name, open_.back().category, "E", RunTrack::Steps);
    closing["ts"] = at;
    sink_.append(closing);
    open_.pop_back();
  }
}

// Searches from the innermost span, so the latest of two equal names is closed, along with
// anything still open inside it. A name that is not open writes nothing, which keeps an unmatched
// end out of the trace.
void RunTrace::end(const std::string& name) {
  for (std::size_t index = open_.size(); index-- > 0;) {
    if (open_[index].name == name) return end_down_to(index);
  }
}

// Like end, but by category, for a caller that does not know the span's full name.
void RunTrace::end_category(const std::string& category) {
  for (std::size_t index = open_.size(); index-- > 0;) {
    if (open_[index].category == category) return end_down_to(index);
  }
}

void RunTrace::instant(const std::string& name, RunTrack track, nlohmann::json args) {
  nlohmann::json instant =
      event(name, track == RunTrack::Registers ? "register" : "request", "i", track, std::move(args));
  // Thread scope: the mark is drawn on its own track only.
  instant["s"] = "t";
  sink_.append(instant);
}

// Starts a flow, the arrow that viewers draw between events sharing an id. The scope keeps equal
// ids of different runs apart: with scope "A", "phase hand-over 0" becomes "A phase hand-over 0".
void RunTrace::hand_over(const std::string& id) {
  nlohmann::json start = event("hand-over", "hand-over", "s", RunTrack::Steps);
  start["id"] = flow_scope_.empty() ? id : flow_scope_ + " " + id;
  sink_.append(start);
}

void RunTrace::begin_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  begin(name, "step");
}

void RunTrace::end_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  end(name);
}

// Uses the batch last submitted and the phase last begun, so on_step must record those before the
// wait begins. A purpose outside the cases falls through to plain "wait".
std::string RunTrace::wait_name(WaitFor purpose) const {
  switch (purpose) {
    case WaitFor::BatchTaken: return fmt::format("wait: batch {} taken", batch_);
    case WaitFor::ReadyForExecuteSentinel: return "wait: loader ready for the execute sentinel";
    case WaitFor::ExecuteSentinel: return "wait: execute sentinel";
    case WaitFor::InitialSync: return "wait: application's initial sync";
    case WaitFor::SessionHandshake: return "wait: session handshake";
    case WaitFor::PagesTaken: return "wait: pages taken";
    case WaitFor::IdleBeforeHandOver: return fmt::format("wait: idle before phase {}", phase_);
    case WaitFor::PhaseHandBack: return fmt::format("wait: phase {} handed back", phase_);
  }
  return "wait";
}

void RunTrace::on_step(const driver::Step& step) {
  namespace steps = driver::steps;
  std::lock_guard lock(mutex_);
  if (finished_) return;
  std::visit(
      Overloaded{
          [&](const steps::OpenBegun& open) {
            begin("open", "device", {{"path", std::string(open.path)}});
          },
          [&](const steps::OpenDone&) { end("open"); },
          [&](const steps::InitialisationBegun&) { begin("initialisation", "device"); },
          [&](const steps::InitialisationDone&) { end("initialisation"); },
          [&](const steps::ReplayBegun& replay) {
            begin("replay", "device", {{"register_writes", replay.register_writes}});
          },
          [&](const steps::ReplayDone&) { end("replay"); },
          [&](const steps::LoadBegun& load) {
            // Kept for the hand-over after the last batch, whose flow id uses this total.
            batches_ = load.batches;
            begin("loader", "load", {{"tile_count", load.tile_count}, {"final_mark", load.final_mark}});
          },
          [&](const steps::SecondaryLoaderInstallBegun& install) {
            begin("install secondary loader", "load",
                  {{"tile_count", install.tile_count}, {"bootloader_bytes", install.bootloader_bytes}});
          },
          [&](const steps::SecondaryLoaderInstalled&) { end("install secondary loader"); },
          [&](const steps::TransportBufferSetUpBegun& buffer) {
            begin("set up transport buffer", "load", {{"index", buffer.index}, {"bytes", buffer.bytes}});
          },
          [&](const steps::TransportBufferSetUp&) { end("set up transport buffer"); },
          [&](const steps::BatchSubmitted& batch) {
            // Set first, because the wait for this batch takes its name from it.
            batch_ = batch.batch;
            begin(
                fmt::format("batch {}", batch.batch), "load",
                {{"batch", batch.batch}, {"first_tile", batch.first_tile}, {"transport_bytes", batch.transport_bytes}});
            // Comes after begin, so that the flow leaves from inside the batch's span.
            hand_over(fmt::format("load hand-over {}", batch.batch));
          },
          // A batch ends when the device has taken it.
          [&](const steps::BatchTaken& batch) { end(fmt::format("batch {}", batch.batch)); },
          [&](const steps::LoadDone&) { end("loader"); },
          [&](const steps::SessionStartBegun& start) {
            begin("handshake", "session", {{"startup_mark", start.startup_mark}});
          },
          [&](const steps::SessionStarted&) { end("handshake"); },
          [&](const steps::CallBegun& call) {
            begin(fmt::format("invoke {}", call.call), "call",
                  {{"call", std::string(call.call)}, {"command", call.command}, {"phases", call.phases}});
          },
          // A phase holds its two waits: the device idle, then the hand-back.
          [&](const steps::PhaseBegun& phase) {
            // Both waits inside the phase are named from this number.
            phase_ = phase.phase;
            begin(fmt::format("phase {}", phase.phase), "call", {{"call", std::string(phase.call)}});
          },
          [&](const steps::PhaseHandedBack& phase) { end(fmt::format("phase {}", phase.phase)); },
          [&](const steps::CallCompleted& call) { end(fmt::format("invoke {}", call.call)); },
          [&](const steps::WaitBegun& wait) {
            const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait.timeout).count();
            begin(wait_name(wait.purpose), "wait",
                  {{"register", hex_address(wait.hsp_register)},
                   {"expected", wait.expected},
                   {"timeout_ms", static_cast<std::uint64_t>(timeout_ms)}});
          },
          [&](const steps::WaitEnded& wait) {
            // Closed by category, as the name was built from the batch or phase of that moment.
            // Closing it first also puts a flow started below in the enclosing span rather than in
            // the wait.
            end_category("wait");
            // The hand-overs that follow these waits start their flows here, before
            // the mark that a device may pick up before the step after it is heard.
            if (wait.purpose == WaitFor::ReadyForExecuteSentinel) {
              // With 3 batches this id is "load hand-over 3".
              hand_over(fmt::format("load hand-over {}", batches_));
            } else if (wait.purpose == WaitFor::IdleBeforeHandOver) {
              // The counter runs on across calls and is not the phase number, so phase 0 of a
              // second call gets an id of its own.
              hand_over(fmt::format("phase hand-over {}", phases_handed_over_++));
            }
          },
          // The rest of the steps have no span of their own.
          [](const auto&) {},
      },
      step);
}

// Records a platform call as an instant without duration: register loads and stores on the
// registers track, the rest on the requests track. It takes the same mutex as the steps, so calls
// and steps reported from different threads do not mix their state.
void RunTrace::observe(const driver::PlatformCall& call) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  using Kind = driver::PlatformCall::Kind;
  constexpr RunTrack REQUESTS = RunTrack::Requests;
  switch (call.kind) {
    case Kind::Load:
    case Kind::Store: {
      const std::string name = driver::register_name(call.offset);
      instant(fmt::format("{} {}", call.kind == Kind::Load ? "read" : "write", name), RunTrack::Registers,
              {{"register", name}, {"offset", hex_address(call.offset)}, {"value", hex_address(call.value)}});
      break;
    }
    case Kind::Request:
      // The readable name is the title; the raw code stays in the arguments in hexadecimal.
      instant(driver::request_name(call.request), REQUESTS,
              {{"request", driver::request_name(call.request)},
               {"code", hex_address(call.request)},
               {"argument", hex_address(call.argument)},
               {"result", call.result}});
      break;
    case Kind::Open: instant("open node", REQUESTS, {{"result", call.result}}); break;
    case Kind::Close: instant("close node", REQUESTS, {{"result", call.result}}); break;
    case Kind::MapConfig: instant("map configuration space", REQUESTS, {{"result", call.result}}); break;
    case Kind::UnmapConfig: instant("unmap configuration space", REQUESTS, {{"result", call.result}}); break;
    case Kind::MapHostMemory:
      instant("map host memory", REQUESTS, {{"bytes", call.bytes}, {"result", call.result}});
      break;
    case Kind::UnmapHostMemory:
      instant("unmap host memory", REQUESTS, {{"bytes", call.bytes}, {"result", call.result}});
      break;
  }
}

// Closes spans that a failed or stopped run left open, then shuts the trace under the same lock,
// so that no event slips in between. A second call finds no open span and writes nothing.
void RunTrace::finish() {
  std::lock_guard lock(mutex_);
  end_down_to(0);
  finished_ = true;
}

}  // namespace zor::tools
