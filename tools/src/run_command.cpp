#include "run_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "progress_board.hpp"
#include "read_limits.hpp"
#include "run_progress.hpp"
#include "run_trace.hpp"
#include "stop_on_signals.hpp"
#include "trace_file.hpp"
#include "zor/driver/registers.hpp"
#include "zor/driver/stoppable_platform.hpp"
#include "zor/driver/tracing_platform.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::tools {

namespace {

namespace xb = driver::reg::exchange_buffer;

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

struct RunOptions {
  std::string package;
  std::string bootloader;
  std::string config;
  std::string call = "graph";
  std::string input;
  std::string output;
  std::string expected;
  std::optional<std::uint32_t> final_mark;
  std::string device;                // `zor device init`'s one device
  bool many_devices = false;         // `zor run`: --device is repeatable, and ZOR_DEVICES is read
  std::vector<std::string> devices;  // each --device of `zor run`
  bool emulate = false;
  std::size_t emulate_devices = 0;
  std::string trace;
  bool json = false;
  bool quiet = false;
  package::ReadOptions read;
};

std::string default_device() {
  const char* named = std::getenv("ZOR_DEVICE");
  return named != nullptr ? named : "/dev/zor0";
}

// The devices named by ZOR_DEVICES (comma-separated, empty items skipped) if
// it names any, else the one of ZOR_DEVICE, else /dev/zor0.
std::vector<std::string> default_devices() {
  std::vector<std::string> devices;
  if (const char* named = std::getenv("ZOR_DEVICES"); named != nullptr) {
    std::string_view rest = named;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      if (!item.empty()) devices.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (devices.empty()) devices.push_back(default_device());
  return devices;
}

// How many emulated devices a run may make: each holds its own transport
// buffer of tens of megabytes, so a mistyped count must not exhaust memory.
constexpr std::size_t MOST_EMULATED_DEVICES = 256;

// A decimal count of devices from 1 to MOST_EMULATED_DEVICES.
const CLI::Validator DEVICE_COUNT(
    [](std::string& value) -> std::string {
      std::size_t parsed = 0;
      const char* end = value.data() + value.size();
      const auto [stop, error] = std::from_chars(value.data(), end, parsed);
      if (value.empty() || value[0] == '+' || error != std::errc() || stop != end || parsed == 0 ||
          parsed > MOST_EMULATED_DEVICES) {
        return fmt::format("Value \"{}\" is not a whole number of devices from 1 to {}", value, MOST_EMULATED_DEVICES);
      }
      return {};
    },
    "N");

int fail(const std::string& message) {
  fmt::print(stderr, "zor: {}\n", message);
  return 1;
}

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
  DeviceUnderTest(bool emulate, const std::string& node) {
    if (!emulate) return;
    emulator_ = std::make_unique<emulator::Emulator>(node, emulator::Timing::RealTime);
    if (const char* stall = std::getenv("ZOR_EMULATE_STALL_FROM"); stall != nullptr && *stall != '\0') {
      emulator_->secondary_loader().stall_from(std::strtoull(stall, nullptr, 10));
    }
    thread_ = std::make_unique<emulator::DeviceThread>(*emulator_);
  }
  ~DeviceUnderTest() { thread_.reset(); }

  driver::Platform& platform() {
    return emulator_ ? static_cast<driver::Platform&>(*emulator_) : driver::linux_platform();
  }
  emulator::Emulator* emulator() { return emulator_.get(); }

  // What the emulated device holds once the host has cleaned up: buffer indexes
  // still attached and exchange-buffer registers left in their loading state.
  void note_after_clean_up() {
    if (!emulator_) return;
    std::lock_guard lock(emulator_->device().mutex());
    attached_ = emulator_->device().attached_indexes();
    loading_registers_ = 0;
    for (std::size_t instance = 0; instance < xb::INSTANCES; ++instance) {
      if (emulator_->device().reg(xb::address(instance)) == xb::control(63)) ++loading_registers_;
    }
  }

  // The emulated device's report on standard error, `which` after "emulated
  // device" (" /dev/zor1" beside other devices); false if it saw a protocol violation.
  bool report(const std::string& which = "") const {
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
    const std::string dropped = emulator_->device().dropped_violations_line();
    if (!dropped.empty()) fmt::print(stderr, "zor: emulated device{}: protocol violation: {}\n", which, dropped);
    if (violations.empty() && dropped.empty()) {
      fmt::print(stderr, "zor: emulated device{}: no protocol violations\n", which);
    }
    return violations.empty() && dropped.empty();
  }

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

// Runs `action` as the step `name`, timed and traced; false (and `work.error` set) if it failed.
template <typename Action>
bool step(Work& work, RunTrace* trace, const std::string& name, Action action) {
  if (trace != nullptr) trace->begin_step(name);
  const auto started = Clock::now();
  auto result = action();
  work.steps.push_back({name, Milliseconds(Clock::now() - started).count()});
  if (trace != nullptr) trace->end_step(name);
  if (!result) work.error = fmt::format("{}: {}", name, result.error().to_string());
  return static_cast<bool>(result);
}

// The first offset at which `a` and `b` differ (the shorter length if one is a prefix of the other).
std::size_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t offset = 0;
  while (offset < a.size() && offset < b.size() && a[offset] == b[offset]) ++offset;
  return offset;
}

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

// A device of the run: its node and whether it is emulated in this process.
struct DeviceChoice {
  std::string node;
  bool emulated = false;
};

// The name a device's files are given: its node's file name ("zor0").
std::string device_name(const std::string& node) {
  const std::string name = std::filesystem::path(node).filename().string();
  return name.empty() ? node : name;
}

// One device's share of a run: the device, the platforms its work goes
// through, its observers, and what the work produced. Made on the calling
// thread; `work` runs on a thread of its own, and the rest is read after it ended.
class DeviceRun {
 public:
  // `trace_file` (may be null) and `board` (may be null) must outlive the run;
  // `flow_scope` scopes the trace's flows to this device (see RunTrace).
  DeviceRun(DeviceChoice choice, TraceFile* trace_file, TraceProcess process, std::string flow_scope,
            std::FILE* terminal, ProgressBoard* board, std::size_t row)
      : choice_(std::move(choice)), device_(choice_.emulated, choice_.node) {
    if (trace_file != nullptr) {
      trace_ = std::make_unique<RunTrace>(std::move(process), *trace_file, std::move(flow_scope));
      tracing_.emplace(device_.platform(), [this](const driver::PlatformCall& call) { trace_->observe(call); });
    }
    platform_ = std::make_unique<driver::StoppablePlatform>(tracing_ ? static_cast<driver::Platform&>(*tracing_)
                                                                     : device_.platform());
    if (board != nullptr) {
      progress_.emplace(*board, row);
    } else {
      progress_.emplace(terminal);
    }
    observers_.emplace(std::vector<driver::StepObserver*>{&*progress_, trace_.get()});
  }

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

  // Brings the device up and, unless that is all, loads the package, starts a
  // session and runs the call; then cleans up, whatever happened.
  void work(const Inputs& inputs, const std::string& call) {
    RunTrace* trace = trace_.get();
    driver::StoppablePlatform& platform = *platform_;
    std::optional<runtime::Runtime> runtime;
    std::optional<driver::HostSession> session;
    if (!step(work_, trace, "bring-up", [&] {
          auto opened = runtime::Runtime::open(choice_.node, inputs.configuration, platform, &*observers_);
          if (opened) runtime.emplace(std::move(*opened));
          return opened.map([](auto&&) {});
        })) {
      return;
    }
    if (!inputs.bring_up_only) {
      const bool ran = !platform.stop_requested() &&
                       step(work_, trace, "load",
                            [&] { return runtime->load(inputs.application, inputs.bootloader, inputs.final_mark); }) &&
                       !platform.stop_requested() &&
                       step(work_, trace, "session start",
                            [&] {
                              auto created = runtime->host_session(inputs.application);
                              if (!created)
                                return tl::expected<void, runtime::RuntimeError>(tl::unexpected(created.error()));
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
    session.reset();
    device_.note_after_clean_up();
    runtime.reset();
    if (trace) trace->end_step("clean-up");
  }

 private:
  DeviceChoice choice_;
  DeviceUnderTest device_;
  std::unique_ptr<RunTrace> trace_;
  std::optional<driver::TracingPlatform> tracing_;
  std::unique_ptr<driver::StoppablePlatform> platform_;
  std::optional<RunProgress> progress_;
  std::optional<FanOutObserver> observers_;
  Work work_;
};

// Runs every device's work at once, one thread each (the calling thread's
// alone for a single device), and returns when all have ended.
void run_on_every_device(const std::vector<std::unique_ptr<DeviceRun>>& runs, const Inputs& inputs,
                         const std::string& call) {
  if (runs.size() == 1) return runs.front()->work(inputs, call);
  std::vector<std::jthread> threads;
  threads.reserve(runs.size());
  for (const auto& device_run : runs) threads.emplace_back([&, run = device_run.get()] { run->work(inputs, call); });
}

// The summary of a run on one device, as JSON: what the device did and took.
nlohmann::json json_summary(const RunOptions& options, const Inputs& inputs, DeviceRun& device_run) {
  const Work& work = device_run.result();
  nlohmann::json json = {{"device", device_run.choice().node}, {"emulated", device_run.choice().emulated}};
  nlohmann::json steps = nlohmann::json::object();
  for (const Step& done : work.steps) steps[done.name] = done.milliseconds;
  json["steps_ms"] = steps;
  if (inputs.bring_up_only || !work.output) return json;
  RunProgress& progress = device_run.progress();
  json["call"] = options.call;
  json["tiles"] = progress.tiles();
  json["batches"] = progress.batches();
  json["bytes"] = {
      {"transport", progress.transport_bytes()}, {"input", inputs.input.size()}, {"output", work.output->size()}};
  if (inputs.expected) {
    const bool equal = *inputs.expected == *work.output;
    json["expected"] = {{"file", options.expected}, {"bytes", inputs.expected->size()}, {"equal", equal}};
    if (!equal) json["expected"]["first_difference"] = first_difference(*work.output, *inputs.expected);
  }
  return json;
}

// "64 tiles in 1 batch, 1.1 MiB to the device".
std::string load_summary(const Inputs& inputs, RunProgress& progress) {
  return fmt::format("{} tiles in {} batch{}, {} to the device", progress.tiles(), progress.batches(),
                     progress.batches() == 1 ? "" : "es",
                     human_bytes(static_cast<double>(progress.transport_bytes() + inputs.input.size())));
}

// "call graph: 16 bytes in, 64 bytes out, as expected".
std::string call_summary(const RunOptions& options, const Inputs& inputs, const std::vector<std::uint8_t>& output) {
  return fmt::format("call {}: {} bytes in, {} bytes out{}", options.call, inputs.input.size(), output.size(),
                     !inputs.expected             ? ""
                     : *inputs.expected != output ? ", differs from the expected output"
                                                  : ", as expected");
}

std::string mismatch_error(const RunOptions& options, const Inputs& inputs, const std::vector<std::uint8_t>& output) {
  return fmt::format("output differs from {}: {} bytes produced, {} expected, first difference at offset {}",
                     options.expected, output.size(), inputs.expected->size(),
                     first_difference(output, *inputs.expected));
}

// A run on one device: its summary, its output and its comparison, as `zor run` has always given them.
int finish_one(const RunOptions& options, const Inputs& inputs, DeviceRun& device_run, int status) {
  const Work& work = device_run.result();
  if (work.error) return fail(*work.error);
  const DeviceChoice& device = device_run.choice();

  // The summary goes to standard output unless the call's output does.
  std::FILE* summary = options.output == "-" ? stderr : stdout;
  const nlohmann::json json = json_summary(options, inputs, device_run);
  if (inputs.bring_up_only) {
    if (options.json) {
      fmt::print(summary, "{}\n", json.dump());
    } else {
      fmt::print(summary, "{}: brought up in {:.1f} ms\n", device.node, work.steps.front().milliseconds);
    }
    return status;
  }

  const std::vector<std::uint8_t>& output = *work.output;
  if (!options.output.empty()) {
    if (auto written = write_output(options.output, output); !written) return fail(written.error());
  }
  if (options.json) {
    fmt::print(summary, "{}\n", json.dump());
  } else {
    fmt::print(summary, "{}{}: {}\n", device.node, device.emulated ? " (emulated)" : "",
               load_summary(inputs, device_run.progress()));
    for (const Step& done : work.steps) fmt::print(summary, "  {:<14} {:9.1f} ms\n", done.name, done.milliseconds);
    fmt::print(summary, "  {}\n", call_summary(options, inputs, output));
  }
  std::fflush(summary);
  if (inputs.expected && *inputs.expected != output) return fail(mismatch_error(options, inputs, output));
  return status;
}

// A run on several devices: a line per device and a total (or a JSON list with
// an object per device, each saying whether it succeeded), each device's output
// in the output directory under its name, then an error naming each device
// that failed.
int finish_several(const RunOptions& options, const Inputs& inputs, const std::vector<std::unique_ptr<DeviceRun>>& runs,
                   const std::vector<bool>& clean, double milliseconds) {
  nlohmann::json list = nlohmann::json::array();
  std::vector<std::string> errors;
  std::size_t succeeded = 0;
  for (std::size_t index = 0; index < runs.size(); ++index) {
    DeviceRun& device_run = *runs[index];
    const DeviceChoice& device = device_run.choice();
    const Work& work = device_run.result();
    nlohmann::json json = json_summary(options, inputs, device_run);
    std::string line = fmt::format("{}{}: ", device.node, device.emulated ? " (emulated)" : "");
    std::vector<std::string> problems;
    if (work.error) {
      problems.push_back(*work.error);
      line += "failed: " + *work.error;
    } else {
      const std::vector<std::uint8_t>& output = *work.output;
      line += fmt::format("{}; {}", load_summary(inputs, device_run.progress()), call_summary(options, inputs, output));
      double total = 0;
      for (const Step& done : work.steps) total += done.milliseconds;
      line += fmt::format("; {:.1f} ms", total);
      if (!options.output.empty()) {
        const std::string file = (std::filesystem::path(options.output) / device_name(device.node)).string();
        if (auto written = write_output(file, output); !written) problems.push_back(written.error());
      }
      if (inputs.expected && *inputs.expected != output) problems.push_back(mismatch_error(options, inputs, output));
    }
    if (!clean[index]) problems.emplace_back("protocol violations on the emulated device");
    json["ok"] = problems.empty();
    if (!problems.empty()) json["error"] = fmt::format("{}", fmt::join(problems, "; "));
    list.push_back(std::move(json));
    if (problems.empty()) ++succeeded;
    for (const std::string& problem : problems) errors.push_back(fmt::format("{}: {}", device.node, problem));
    if (!options.json) fmt::print("{}\n", line);
  }
  if (options.json) {
    fmt::print("{}\n", list.dump());
  } else {
    fmt::print("total: {} devices, {} succeeded, {} failed, {:.1f} ms\n", runs.size(), succeeded,
               runs.size() - succeeded, milliseconds);
  }
  std::fflush(stdout);
  for (const std::string& error : errors) fail(error);
  return errors.empty() ? 0 : 1;
}

// The devices a run is on, in the order given. Several devices must have
// distinct names, since each one's output file is named after it: a usage
// error otherwise, before anything is read.
std::vector<DeviceChoice> chosen_devices(const RunOptions& options) {
  std::vector<DeviceChoice> devices;
  if (options.emulate_devices > 0) {
    for (std::size_t index = 0; index < options.emulate_devices; ++index) {
      devices.push_back({fmt::format("/dev/zor{}", index), true});
    }
    return devices;
  }
  if (!options.many_devices) return {{options.device, options.emulate}};
  const bool given = !options.devices.empty();
  std::vector<std::string> nodes = given ? options.devices : default_devices();
  // One emulated device, at the node a run without it would use first.
  if (options.emulate) nodes.resize(1);
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      const char* source = given ? "--device" : "ZOR_DEVICES";
      if (nodes[earlier] == nodes[index]) throw CLI::ValidationError(source, nodes[index] + " is given twice");
      if (device_name(nodes[earlier]) == device_name(nodes[index])) {
        throw CLI::ValidationError(source, fmt::format("{} and {} have the same name, {}, which names each device's "
                                                       "output file",
                                                       nodes[earlier], nodes[index], device_name(nodes[index])));
      }
    }
    devices.push_back({nodes[index], options.emulate});
  }
  if (devices.size() > 1 && options.output == "-") {
    throw CLI::ValidationError("--output", "with several devices, --output names a directory, not standard output");
  }
  return devices;
}

int run(const RunOptions& options) {
  const std::vector<DeviceChoice> devices = chosen_devices(options);
  // Everything is read before any device is touched.
  Inputs inputs;
  if (!options.package.empty()) {
    auto application = package::Application::read_file(options.package, options.read);
    if (!application) return fail(fmt::format("{}: {}", options.package, application.error().to_string()));
    inputs.application = std::move(*application);
    auto bootloader = read_file(options.bootloader);
    if (!bootloader) return fail(bootloader.error());
    inputs.bootloader = std::move(*bootloader);
  }
  auto configuration = read_file(options.config);
  if (!configuration) return fail(configuration.error());
  inputs.configuration = std::move(*configuration);
  if (!options.input.empty()) {
    auto input = read_file(options.input);
    if (!input) return fail(input.error());
    inputs.input = std::move(*input);
  }
  if (!options.expected.empty()) {
    auto expected = read_file(options.expected);
    if (!expected) return fail(expected.error());
    inputs.expected = std::move(*expected);
  }
  inputs.bring_up_only = options.package.empty();
  inputs.final_mark = options.final_mark.value_or(inputs.application.host_exchange.startup_mark);

  // The places the run writes to, made ready before it starts too.
  const bool several = devices.size() > 1;
  if (several && !options.output.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.output, error);
    if (error) return fail(fmt::format("{}: {}", options.output, error.message()));
  }
  std::unique_ptr<TraceFile> trace_file;
  if (!options.trace.empty()) {
    auto created = TraceFile::create(options.trace);
    if (!created) return fail(created.error());
    trace_file = std::move(*created);
  }
  const std::string process = inputs.bring_up_only
                                  ? "zor device init"
                                  : "zor run " + std::filesystem::path(options.package).filename().string();

  std::FILE* terminal = !options.quiet && !inputs.bring_up_only && ::isatty(STDERR_FILENO) ? stderr : nullptr;
  std::optional<ProgressBoard> board;
  if (several && terminal != nullptr) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const DeviceChoice& device : devices) names.push_back(device_name(device.node));
    board.emplace(terminal, std::move(names));
  }
  std::vector<std::unique_ptr<DeviceRun>> runs;
  for (std::size_t index = 0; index < devices.size(); ++index) {
    // Each device is a process of the trace, named after it when there are several.
    TraceProcess traced{::getpid() + static_cast<int>(index),
                        several ? fmt::format("{} on {}", process, devices[index].node) : process};
    runs.push_back(std::make_unique<DeviceRun>(devices[index], trace_file.get(), std::move(traced),
                                               several ? device_name(devices[index].node) : std::string(), terminal,
                                               board ? &*board : nullptr, index));
  }
  // Whatever way the run ends, the trace is a whole document.
  auto end_trace = [&] {
    for (const auto& device_run : runs) device_run->finish_trace();
    return trace_file ? trace_file->close() : tl::expected<void, std::string>();
  };

  const auto started = Clock::now();
  const int signal = run_stopping_on_signals(
      [&] { run_on_every_device(runs, inputs, options.call); },
      [&](int taken) {
        for (const auto& device_run : runs) device_run->request_stop();
        fmt::print(stderr, "\nzor: {}: stopping at the next step and cleaning up (again to quit at once)\n",
                   taken == SIGINT ? "interrupted" : "terminated");
      },
      [&] { static_cast<void>(end_trace()); });
  const double milliseconds = Milliseconds(Clock::now() - started).count();
  if (!several) runs.front()->progress().finish();
  int status = 0;
  std::vector<bool> clean;
  for (const auto& device_run : runs) {
    clean.push_back(device_run->device().report(several ? " " + device_run->choice().node : ""));
    if (!clean.back()) status = 1;
  }
  if (auto written = end_trace(); !written) status = fail(written.error());
  if (signal != 0) {
    fmt::print(stderr, "zor: {} after clean-up\n", signal == SIGINT ? "interrupted" : "terminated");
    return 128 + signal;
  }
  if (!several) return finish_one(options, inputs, *runs.front(), status);
  const int outcome = finish_several(options, inputs, runs, clean, milliseconds);
  return outcome != 0 ? outcome : status;
}

void add_device_options(CLI::App& command, RunOptions& options) {
  CLI::Option* device = nullptr;
  if (options.many_devices) {
    device = command
                 .add_option("--device", options.devices,
                             "Device node; again for each device to run on at once (default: ZOR_DEVICES, "
                             "comma-separated, else ZOR_DEVICE, else /dev/zor0)")
                 ->allow_extra_args(false);
  } else {
    options.device = default_device();
    device = command.add_option("--device", options.device, "Device node (default: ZOR_DEVICE, or /dev/zor0)");
  }
  auto* emulate =
      command.add_flag("--emulate", options.emulate, "Use an emulated device in this process")->excludes(device);
  if (options.many_devices) {
    command
        .add_option("--emulate-devices", options.emulate_devices,
                    "Run on N emulated devices in this process, /dev/zor0 to /dev/zor<N-1>")
        ->check(DEVICE_COUNT)
        ->excludes(device)
        ->excludes(emulate);
  }
  command.add_option("--config", options.config, "Device configuration file")->required();
  command.add_flag("--json", options.json, "Print the summary as JSON");
}

}  // namespace

void add_run_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RunOptions>();
  options->many_devices = true;
  CLI::App* command = app.add_subcommand("run", "Load a package on a device, run one host call and check its output");
  command->add_option("PACKAGE", options->package, "Application package")->required();
  command->add_option("--bootloader", options->bootloader, "Bootloader ELF image")->required();
  add_device_options(*command, *options);
  command->add_option("--call", options->call, "Host call to run")->capture_default_str();
  command->add_option("--input", options->input, "File holding the call's input (default: empty)");
  command->add_option("--output", options->output,
                      "Write the call's output here (- for standard output); with several devices, a directory "
                      "that gets a file per device, named after it");
  command->add_option("--expected", options->expected, "Compare the output with this file; exit 1 if it differs");
  command->add_option("--final-mark", options->final_mark,
                      "Mark that starts the application (default: the package's start-up mark)");
  command->add_option("--trace", options->trace,
                      "Write a Chrome trace-event file of everything done to the devices, a process per device");
  command->add_flag("-q,--quiet", options->quiet, "No progress bars");
  add_read_options(*command, options->read);
  command->callback([options, &exit_code] { exit_code = run(*options); });
}

void add_device_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* device = app.add_subcommand("device", "Work with a ZOR device");
  device->require_subcommand(1);
  CLI::App* init = device->add_subcommand("init", "Bring a device up (open, initialise, replay the configuration)");
  add_device_options(*init, *options);
  init->add_option("--trace", options->trace, "Write a Chrome trace-event file of everything done to the device");
  init->callback([options, &exit_code] { exit_code = run(*options); });
  add_device_list_command(*device, exit_code);
}

}  // namespace zor::tools
