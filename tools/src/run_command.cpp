#include "run_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "read_limits.hpp"
#include "run_progress.hpp"
#include "run_trace.hpp"
#include "stop_on_signals.hpp"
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
  std::string device;
  bool emulate = false;
  std::string trace;
  bool json = false;
  bool quiet = false;
  package::ReadOptions read;
};

std::string default_device() {
  const char* named = std::getenv("ZOR_DEVICE");
  return named != nullptr ? named : "/dev/zor0";
}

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

  // The emulated device's report on standard error; false if it saw a protocol violation.
  bool report() const {
    if (!emulator_) return true;
    // The runtime is gone by now: its host buffers and the node are released too.
    fmt::print(
        stderr, "zor: emulated device after clean-up: {}, {}, {}, {}\n",
        attached_.empty() ? "no buffer index attached" : fmt::format("{} buffer indexes attached", attached_.size()),
        loading_registers_ == 0 ? "exchange-buffer registers restored"
                                : fmt::format("{} exchange-buffer registers left loading", loading_registers_),
        emulator_->buffer_mappings() == 0 ? "host buffers unmapped"
                                          : fmt::format("{} host buffers mapped", emulator_->buffer_mappings()),
        emulator_->open_descriptors() == 0 && emulator_->config_mappings() == 0 ? "node closed" : "node still open");
    const auto violations = emulator_->violations();
    for (const auto& violation : violations)
      fmt::print(stderr, "zor: emulated device: protocol violation: {}\n", violation);
    const std::string dropped = emulator_->device().dropped_violations_line();
    if (!dropped.empty()) fmt::print(stderr, "zor: emulated device: protocol violation: {}\n", dropped);
    if (violations.empty() && dropped.empty()) fmt::print(stderr, "zor: emulated device: no protocol violations\n");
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

struct Inputs {
  package::Application application;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> input;
};

int run(const RunOptions& options) {
  // Everything is read before the device is touched.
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
  const bool bring_up_only = options.package.empty();
  const std::uint32_t final_mark = options.final_mark.value_or(inputs.application.host_exchange.startup_mark);

  DeviceUnderTest device(options.emulate, options.device);
  std::unique_ptr<RunTrace> trace;
  if (!options.trace.empty()) {
    const std::string process =
        bring_up_only ? "zor device init" : "zor run " + std::filesystem::path(options.package).filename().string();
    trace = std::make_unique<RunTrace>(TraceProcess{::getpid(), process});
  }
  std::optional<driver::TracingPlatform> tracing;
  if (trace) tracing.emplace(device.platform(), [&](const driver::PlatformCall& call) { trace->observe(call); });
  driver::StoppablePlatform platform(tracing ? static_cast<driver::Platform&>(*tracing) : device.platform());

  RunProgress progress(!options.quiet && !bring_up_only && ::isatty(STDERR_FILENO) ? stderr : nullptr);
  FanOutObserver observers({&progress, trace.get()});

  Work work;
  auto device_work = [&] {
    std::optional<runtime::Runtime> runtime;
    std::optional<driver::HostSession> session;
    if (!step(work, trace.get(), "bring-up", [&] {
          auto opened = runtime::Runtime::open(options.device, inputs.configuration, platform, &observers);
          if (opened) runtime.emplace(std::move(*opened));
          return opened.map([](auto&&) {});
        })) {
      return;
    }
    if (!bring_up_only) {
      const bool ran = !platform.stop_requested() &&
                       step(work, trace.get(), "load",
                            [&] { return runtime->load(inputs.application, inputs.bootloader, final_mark); }) &&
                       !platform.stop_requested() &&
                       step(work, trace.get(), "session start",
                            [&] {
                              auto created = runtime->host_session(inputs.application);
                              if (!created)
                                return tl::expected<void, runtime::RuntimeError>(tl::unexpected(created.error()));
                              session.emplace(std::move(*created));
                              return session->start().map_error(
                                  [](driver::DriverError error) { return runtime::RuntimeError(std::move(error)); });
                            }) &&
                       !platform.stop_requested() && step(work, trace.get(), "call " + options.call, [&] {
                         auto output = session->invoke(options.call, inputs.input);
                         if (output) work.output = std::move(*output);
                         return output.map([](auto&&) {});
                       });
      static_cast<void>(ran);
    }
    // Not a timed step of the summary, but the trace shows what the detaches,
    // the unmap and the close cost. The emulated device is looked at before the
    // node closes, which would detach whatever the host left attached.
    if (trace) trace->begin_step("clean-up");
    session.reset();
    device.note_after_clean_up();
    runtime.reset();
    if (trace) trace->end_step("clean-up");
  };

  const int signal = run_stopping_on_signals(device_work, [&](int taken) {
    platform.request_stop();
    fmt::print(stderr, "\nzor: {}: stopping at the next step and cleaning up (again to quit at once)\n",
               taken == SIGINT ? "interrupted" : "terminated");
  });
  progress.finish();
  int status = 0;
  if (!device.report()) status = 1;

  if (trace) {
    const std::string text = trace->document().dump() + "\n";
    if (auto written = write_output(options.trace, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        !written) {
      status = fail(written.error());
    }
  }
  if (signal != 0) {
    fmt::print(stderr, "zor: {} after clean-up\n", signal == SIGINT ? "interrupted" : "terminated");
    return 128 + signal;
  }
  if (work.error) return fail(*work.error);

  // The summary goes to standard output unless the call's output does.
  std::FILE* summary = options.output == "-" ? stderr : stdout;
  nlohmann::json json = {{"device", options.device}, {"emulated", options.emulate}};
  nlohmann::json steps = nlohmann::json::object();
  for (const Step& done : work.steps) steps[done.name] = done.milliseconds;
  json["steps_ms"] = steps;
  if (bring_up_only) {
    if (options.json) {
      fmt::print(summary, "{}\n", json.dump());
    } else {
      fmt::print(summary, "{}: brought up in {:.1f} ms\n", options.device, work.steps.front().milliseconds);
    }
    return status;
  }

  const std::vector<std::uint8_t>& output = *work.output;
  if (!options.output.empty()) {
    if (auto written = write_output(options.output, output); !written) return fail(written.error());
  }
  std::optional<std::size_t> mismatch;
  std::size_t expected_bytes = 0;
  if (!options.expected.empty()) {
    auto expected = read_file(options.expected);
    if (!expected) return fail(expected.error());
    expected_bytes = expected->size();
    if (*expected != output) mismatch = first_difference(output, *expected);
  }

  json["call"] = options.call;
  json["tiles"] = progress.tiles();
  json["batches"] = progress.batches();
  json["bytes"] = {
      {"transport", progress.transport_bytes()}, {"input", inputs.input.size()}, {"output", output.size()}};
  if (!options.expected.empty()) {
    json["expected"] = {{"file", options.expected}, {"bytes", expected_bytes}, {"equal", !mismatch}};
    if (mismatch) json["expected"]["first_difference"] = *mismatch;
  }
  if (options.json) {
    fmt::print(summary, "{}\n", json.dump());
  } else {
    fmt::print(summary, "{}{}: {} tiles in {} batch{}, {} to the device\n", options.device,
               options.emulate ? " (emulated)" : "", progress.tiles(), progress.batches(),
               progress.batches() == 1 ? "" : "es",
               human_bytes(static_cast<double>(progress.transport_bytes() + inputs.input.size())));
    for (const Step& done : work.steps) fmt::print(summary, "  {:<14} {:9.1f} ms\n", done.name, done.milliseconds);
    fmt::print(summary, "  call {}: {} bytes in, {} bytes out{}\n", options.call, inputs.input.size(), output.size(),
               options.expected.empty() ? ""
               : mismatch               ? ", differs from the expected output"
                                        : ", as expected");
  }
  std::fflush(summary);
  if (mismatch) {
    return fail(fmt::format("output differs from {}: {} bytes produced, {} expected, first difference at offset {}",
                            options.expected, output.size(), expected_bytes, *mismatch));
  }
  return status;
}

void add_device_options(CLI::App& command, RunOptions& options) {
  options.device = default_device();
  auto* device = command.add_option("--device", options.device, "Device node (default: ZOR_DEVICE, or /dev/zor0)");
  command.add_flag("--emulate", options.emulate, "Use an emulated device in this process")->excludes(device);
  command.add_option("--config", options.config, "Device configuration file")->required();
  command.add_flag("--json", options.json, "Print the summary as JSON");
}

}  // namespace

void add_run_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* command = app.add_subcommand("run", "Load a package on a device, run one host call and check its output");
  command->add_option("PACKAGE", options->package, "Application package")->required();
  command->add_option("--bootloader", options->bootloader, "Bootloader ELF image")->required();
  add_device_options(*command, *options);
  command->add_option("--call", options->call, "Host call to run")->capture_default_str();
  command->add_option("--input", options->input, "File holding the call's input (default: empty)");
  command->add_option("--output", options->output, "Write the call's output here (- for standard output)");
  command->add_option("--expected", options->expected, "Compare the output with this file; exit 1 if it differs");
  command->add_option("--final-mark", options->final_mark,
                      "Mark that starts the application (default: the package's start-up mark)");
  command->add_option("--trace", options->trace, "Write a Chrome trace-event file of everything done to the device");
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
