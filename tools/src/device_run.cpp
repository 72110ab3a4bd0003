/*
 * Carries one device through bring-up, load, session start and a call, recording time, trace and
 * the first error, and runs several devices in parallel. Platform calls pass through a stoppable
 * layer, then a tracing layer if there is a trace file, then the real or emulated device. Steps
 * run in order and stop at the first failure or stop request, after which clean-up releases what
 * was made. An emulated device is examined during clean-up, before its node closes, and reported
 * on afterwards.
 */
#include "device_run.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zor/driver/registers.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::tools {

namespace {

namespace xb = driver::reg::exchange_buffer;

// Runs `action` as the step `name`, timed and traced; false (and `work.error` set) if it failed.
template <typename Action>
bool step(Work& work, RunTrace* trace, const std::string& name, Action action) {
  // The time is recorded and the trace span closed before the result is looked at, so a failed
  // step still appears in both. A failing "load" sets the error to "load: " and the library's
  // text.
  if (trace != nullptr) trace->begin_step(name);
  const auto started = Clock::now();
  auto result = action();
  work.steps.push_back({name, Milliseconds(Clock::now() - started).count()});
  if (trace != nullptr) trace->end_step(name);
  if (!result) work.error = fmt::format("{}: {}", name, result.error().to_string());
  return static_cast<bool>(result);
}

}  // namespace

DeviceUnderTest::DeviceUnderTest(bool emulate, const std::string& node) {
  if (!emulate) return;
  emulator_ = std::make_unique<emulator::Emulator>(node, emulator::Timing::RealTime);
  // The stall is configured before the device thread is created, so the thread starts with it in
  // effect.
  if (const char* stall = std::getenv("ZOR_EMULATE_STALL_FROM"); stall != nullptr && *stall != '\0') {
    emulator_->secondary_loader().stall_from(std::strtoull(stall, nullptr, 10));
  }
  thread_ = std::make_unique<emulator::DeviceThread>(*emulator_);
}

void DeviceUnderTest::note_after_clean_up() {
  if (!emulator_) return;
  // A single hold of the device's mutex covers both the attached indexes and the register scan.
  std::lock_guard lock(emulator_->device().mutex());
  attached_ = emulator_->device().attached_indexes();
  loading_registers_ = 0;
  for (std::size_t instance = 0; instance < xb::INSTANCES; ++instance) {
    if (emulator_->device().reg(xb::address(instance)) == xb::control(63)) ++loading_registers_;
  }
}

bool DeviceUnderTest::report(const std::string& which) const {
  // A device that is not emulated has nothing to report and counts as a success.
  if (!emulator_) return true;
  // The runtime is gone by now: its host buffers and the node are released too.
  fmt::print(
      stderr, "zor: emulated device{} after clean-up: {}, {}, {}, {}\n", which,
      attached_.empty() ? "no buffer index attached" : fmt::format("{} buffer indexes attached", attached_.size()),
      loading_registers_ == 0 ? "exchange-buffer registers restored"
                              : fmt::format("{} exchange-buffer registers left loading", loading_registers_),
      emulator_->buffer_mappings() == 0 ? "host buffers unmapped"
                                        : fmt::format("{} host buffers mapped", emulator_->buffer_mappings()),
      emulator_->open_descriptors() == 0 && emulator_->config_mappings() == 0 ? "node closed" : "node still open");
  const auto violations = emulator_->violations();
  for (const auto& violation : violations)
    fmt::print(stderr, "zor: emulated device{}: protocol violation: {}\n", which, violation);
  // A non-empty line about dropped violations makes the report fail too, even when the list itself
  // is empty.
  const std::string dropped = emulator_->device().dropped_violations_line();
  if (!dropped.empty()) fmt::print(stderr, "zor: emulated device{}: protocol violation: {}\n", which, dropped);
  if (violations.empty() && dropped.empty()) {
    fmt::print(stderr, "zor: emulated device{}: no protocol violations\n", which);
  }
  return violations.empty() && dropped.empty();
}

// choice_ is declared before device_ and so is ready when device_ is built from it. The later
// members point at earlier ones, and reverse destruction takes down each layer before what it
// refers to.
DeviceRun::DeviceRun(DeviceChoice choice, TraceFile* trace_file, TraceProcess process, std::string flow_scope,
                     std::FILE* terminal, ProgressBoard* board, std::size_t row)
    : choice_(std::move(choice)), device_(choice_.emulated, choice_.node) {
  if (trace_file != nullptr) {
    trace_ = std::make_unique<RunTrace>(std::move(process), *trace_file, std::move(flow_scope));
    // The callback captures `this`, so the object has to stay at one address; run_on_every_device
    // takes the runs through unique_ptr. trace_ is set first because the callback dereferences it.
    tracing_.emplace(device_.platform(), [this](const driver::PlatformCall& call) { trace_->observe(call); });
  }
  platform_ = std::make_unique<driver::StoppablePlatform>(tracing_ ? static_cast<driver::Platform&>(*tracing_)
                                                                   : device_.platform());
  // With a board, progress goes to this device's row and `terminal` is unused; without one, `row`
  // is.
  if (board != nullptr) {
    progress_.emplace(*board, row);
  } else {
    progress_.emplace(terminal);
  }
  // trace_.get() is null when there is no trace file, which FanOutObserver skips.
  observers_.emplace(std::vector<driver::StepObserver*>{&*progress_, trace_.get()});
}

void DeviceRun::prepare_transport_memory() {
  if (trace_) trace_->begin_step("transport memory");
  auto prepared = driver::TransportMemory::prepare(*platform_);
  // A refusal leaves memory_ empty without setting an error, and work() then picks the load
  // overload that takes no memory.
  if (prepared) memory_.emplace(std::move(*prepared));
  if (trace_) trace_->end_step("transport memory");
}

void DeviceRun::work(const Inputs& inputs, const std::string& call) {
  RunTrace* trace = trace_.get();
  driver::StoppablePlatform& platform = *platform_;
  // runtime is declared before session so that, even if an exception unwinds this function, the
  // session is destroyed first.
  std::optional<runtime::Runtime> runtime;
  std::optional<driver::HostSession> session;
  if (!step(work_, trace, "bring-up", [&] {
        auto opened = runtime::Runtime::open(choice_.node, inputs.configuration, platform, &*observers_);
        if (opened) runtime.emplace(std::move(*opened));
        // Moving the runtime out leaves `opened` still holding a value, so map yields success
        // while dropping the payload; step needs just success or the error.
        return opened.map([](auto&&) {});
      })) {
    // No runtime exists here, so the clean-up below is skipped and the device's clean-up notes
    // keep their initial empty values.
    memory_.reset();
    return;
  }
  if (!inputs.bring_up_only) {
    // The chain short-circuits: a failed step or a stop request keeps later steps from starting. A
    // stop noticed between steps sets no error, so a run can end with neither an error nor an
    // output.
    const bool ran = !platform.stop_requested() &&
                     step(work_, trace, "load",
                          [&] {
                            // Moving from *memory_ does not empty the optional; the reset during
                            // clean-up destroys whatever object remains in it.
                            return memory_ ? runtime->load(inputs.application, inputs.bootloader, inputs.final_mark,
                                                           std::move(*memory_))
                                           : runtime->load(inputs.application, inputs.bootloader, inputs.final_mark);
                          }) &&
                     !platform.stop_requested() &&
                     step(work_, trace, "session start",
                          [&] {
                            auto created = runtime->host_session(inputs.application);
                            if (!created)
                              return tl::expected<void, runtime::RuntimeError>(tl::unexpected(created.error()));
                            // The session is stored before it is started, so a failed start still
                            // leaves it to the ordered clean-up. The driver's error is wrapped to
                            // give both returns the same type.
                            session.emplace(std::move(*created));
                            return session->start().map_error(
                                [](driver::DriverError error) { return runtime::RuntimeError(std::move(error)); });
                          }) &&
                     !platform.stop_requested() && step(work_, trace, "call " + call, [&] {
                       auto output = session->invoke(call, inputs.input);
                       if (output) work_.output = std::move(*output);
                       return output.map([](auto&&) {});
                     });
    static_cast<void>(ran);
  }
  // Not a timed step of the summary, but the trace shows what the detaches,
  // the unmap and the close cost. The emulated device is looked at before the
  // node closes, which would detach whatever the host left attached.
  if (trace) trace->begin_step("clean-up");
  memory_.reset();  // when no load took it
  // The session goes before the device is examined, so what its destruction releases is not
  // counted as left behind; the runtime it came from goes last.
  session.reset();
  device_.note_after_clean_up();
  runtime.reset();
  if (trace) trace->end_step("clean-up");
}

// Runs every device's work at once, one thread each (the calling thread's
// alone for a single device), and returns when all have ended.
void run_on_every_device(const std::vector<std::unique_ptr<DeviceRun>>& runs, const Inputs& inputs,
                         const std::string& call) {
  if (runs.size() == 1) return runs.front()->work(inputs, call);
  // jthread joins in its destructor, so leaving this function waits for the threads, and `inputs`
  // and `call` can be captured by reference. An empty list starts none.
  std::vector<std::jthread> threads;
  threads.reserve(runs.size());
  // The pointer is copied into each closure, so a thread keeps its own run as the loop moves on.
  for (const auto& device_run : runs) threads.emplace_back([&, run = device_run.get()] { run->work(inputs, call); });
}

}  // namespace zor::tools
