#include "run_trace.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "zor/base/error_shape.hpp"
#include "zor/driver/error.hpp"
#include "zor/driver/registers.hpp"

namespace zor::tools {

namespace {

using driver::hex_address;

}  // namespace

RunTrace::RunTrace() : zero_(std::chrono::steady_clock::now()) {}

double RunTrace::now_us() const {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - zero_).count();
}

void RunTrace::begin(const std::string& name, const std::string& category, nlohmann::json args) {
  events_.push_back({{"name", name},
                     {"cat", category},
                     {"ph", "B"},
                     {"ts", now_us()},
                     {"pid", ::getpid()},
                     {"tid", 1},
                     {"args", std::move(args)}});
  open_.push_back(name);
}

bool RunTrace::is_open(const std::string& name) const {
  for (const auto& open : open_) {
    if (open == name) return true;
  }
  return false;
}

void RunTrace::end(const std::string& name) {
  if (!is_open(name)) return;
  const double at = now_us();
  while (!open_.empty()) {
    const std::string closing = open_.back();
    open_.pop_back();
    events_.push_back({{"name", closing}, {"ph", "E"}, {"ts", at}, {"pid", ::getpid()}, {"tid", 1}});
    if (closing == name) break;
  }
}

void RunTrace::instant(const std::string& name, const std::string& category, nlohmann::json args) {
  events_.push_back({{"name", name},
                     {"cat", category},
                     {"ph", "i"},
                     {"s", "t"},
                     {"ts", now_us()},
                     {"pid", ::getpid()},
                     {"tid", 1},
                     {"args", std::move(args)}});
}

void RunTrace::begin_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  begin(name, "step");
}

void RunTrace::end_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  end(name);
}

void RunTrace::on_step(const driver::Step& step) {
  namespace steps = driver::steps;
  std::lock_guard lock(mutex_);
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
            begin("loader", "load", {{"tile_count", load.tile_count}, {"final_mark", load.final_mark}});
          },
          [&](const steps::SecondaryLoaderInstallBegun& install) {
            begin("install secondary loader", "load",
                  {{"tile_count", install.tile_count}, {"bootloader_bytes", install.bootloader_bytes}});
          },
          [&](const steps::SecondaryLoaderInstalled&) { end("install secondary loader"); },
          [&](const steps::BatchSubmitted& batch) {
            begin(
                fmt::format("batch {}", batch.batch), "load",
                {{"batch", batch.batch}, {"first_tile", batch.first_tile}, {"transport_bytes", batch.transport_bytes}});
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
          [&](const steps::PhaseBegun& phase) { begin(fmt::format("phase {}", phase.phase), "call"); },
          [&](const steps::PhaseHandedBack& phase) { end(fmt::format("phase {}", phase.phase)); },
          [&](const steps::CallCompleted& call) { end(fmt::format("invoke {}", call.call)); },
          [&](const steps::WaitBegun& wait) {
            const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait.timeout).count();
            begin("wait", "wait",
                  {{"register", hex_address(wait.hsp_register)},
                   {"expected", wait.expected},
                   {"timeout_ms", static_cast<std::uint64_t>(timeout_ms)}});
          },
          [&](const steps::WaitEnded&) { end("wait"); },
          // The rest of the steps have no span of their own.
          [](const auto&) {},
      },
      step);
}

void RunTrace::observe(const driver::PlatformCall& call) {
  std::lock_guard lock(mutex_);
  using Kind = driver::PlatformCall::Kind;
  switch (call.kind) {
    case Kind::Load:
    case Kind::Store: {
      const std::string name = driver::register_name(call.offset);
      instant(fmt::format("{} {}", call.kind == Kind::Load ? "read" : "write", name), "register",
              {{"register", name}, {"offset", hex_address(call.offset)}, {"value", hex_address(call.value)}});
      break;
    }
    case Kind::Request:
      instant(driver::request_name(call.request), "request",
              {{"request", driver::request_name(call.request)},
               {"code", hex_address(call.request)},
               {"argument", hex_address(call.argument)},
               {"result", call.result}});
      break;
    case Kind::Open: instant("open node", "request", {{"result", call.result}}); break;
    case Kind::Close: instant("close node", "request", {{"result", call.result}}); break;
    case Kind::MapConfig: instant("map configuration space", "request", {{"result", call.result}}); break;
    case Kind::UnmapConfig: instant("unmap configuration space", "request", {{"result", call.result}}); break;
  }
}

nlohmann::json RunTrace::document() {
  std::lock_guard lock(mutex_);
  // A copy: end pops the span it names, which must not take the name with it.
  if (!open_.empty()) end(std::string(open_.front()));
  return {{"traceEvents", events_}, {"displayTimeUnit", "ms"}};
}

}  // namespace zor::tools
