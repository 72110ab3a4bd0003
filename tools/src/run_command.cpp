#include "run_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "device_run.hpp"
#include "file_io.hpp"
#include "progress_board.hpp"
#include "read_limits.hpp"
#include "run_progress.hpp"
#include "run_trace.hpp"
#include "stop_on_signals.hpp"
#include "trace_file.hpp"
#include "zor/base/try.hpp"
#include "zor/driver/stoppable_platform.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/package/host_call_geometry.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::tools {

namespace {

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

// The first offset at which `a` and `b` differ (the shorter length if one is a prefix of the other).
std::size_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t offset = 0;
  while (offset < a.size() && offset < b.size() && a[offset] == b[offset]) ++offset;
  return offset;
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
  const DeviceChoice& device = device_run.choice();
  // The summary goes to standard output unless the call's output does.
  std::FILE* summary = options.output == "-" ? stderr : stdout;
  nlohmann::json json = json_summary(options, inputs, device_run);
  json["ok"] = !work.error;
  if (work.error) {
    // As beside other devices: the JSON says what failed, the error line too.
    json["error"] = *work.error;
    if (options.json) fmt::print(summary, "{}\n", json.dump());
    std::fflush(summary);
    return fail(*work.error);
  }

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
  if (inputs.expected && *inputs.expected != output) {
    json["ok"] = false;
    json["error"] = mismatch_error(options, inputs, output);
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

// The devices a run is on, in the order given (see choose_devices); a usage
// error, before anything is read, for a choice the user has to correct.
std::vector<DeviceChoice> chosen_devices(const RunOptions& options) {
  if (!options.many_devices) {
    if (options.device.empty()) {
      throw CLI::ValidationError("--device", "an empty path names no device (a node such as /dev/zor0)");
    }
    return {{options.device, options.emulate}};
  }
  auto devices = choose_devices(options.devices, options.emulate, options.emulate_devices);
  if (!devices) throw CLI::ValidationError(devices.error().source, devices.error().message);
  if (devices->size() > 1 && options.output == "-") {
    throw CLI::ValidationError("--output", "with several devices, --output names a directory, not standard output");
  }
  return *devices;
}

// Every file the run reads, in the order they are named on the command line's
// help; the error names the first that cannot be read.
tl::expected<Inputs, std::string> read_inputs(const RunOptions& options) {
  Inputs inputs;
  if (!options.package.empty()) {
    auto application = package::Application::read_file(options.package, options.read);
    if (!application) return tl::unexpected(fmt::format("{}: {}", options.package, application.error().to_string()));
    inputs.application = std::move(*application);
    inputs.bootloader = ZOR_TRY(read_file(options.bootloader));
  }
  inputs.configuration = ZOR_TRY(read_file(options.config));
  if (!options.input.empty()) inputs.input = ZOR_TRY(read_file_or_stdin(options.input));
  if (!options.expected.empty()) inputs.expected = ZOR_TRY(read_file_or_stdin(options.expected));
  inputs.bring_up_only = options.package.empty();
  inputs.final_mark = options.final_mark.value_or(inputs.application.host_exchange.startup_mark);
  return inputs;
}

// Whether two output paths name one file: the same text, or one file reached two ways.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a == "-" || b == "-") return false;
  std::error_code error;
  return std::filesystem::weakly_canonical(a, error) == std::filesystem::weakly_canonical(b, error) && !error;
}

// What the run writes must be distinct (a usage error otherwise) and writable,
// checked before anything is made; the error names the path.
tl::expected<void, std::string> check_outputs(const RunOptions& options, const std::vector<DeviceChoice>& devices) {
  if (options.input == "-" && options.expected == "-") {
    throw CLI::ValidationError("--expected", "standard input is already --input's; give one of them a file");
  }
  if (!options.output.empty() && !options.trace.empty() && same_file(options.output, options.trace)) {
    throw CLI::ValidationError("--trace", fmt::format("{} is also the file of --output", options.trace));
  }
  if (options.output.empty() || devices.size() > 1) return {};
  return check_writable(options.output);
}

// The job as the package describes it, checked before any device is touched:
// the call exists, and the input has its length.
tl::expected<void, std::string> check_job(const RunOptions& options, const Inputs& inputs) {
  const auto& calls = inputs.application.host_exchange.calls;
  const auto call = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.name == options.call; });
  if (call == calls.end()) {
    std::vector<std::string> names;
    names.reserve(calls.size());
    for (const auto& c : calls) names.push_back(c.name);
    return tl::unexpected(fmt::format("{}: no host call \"{}\"; its calls: {}", options.package, options.call,
                                      names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "))));
  }
  const std::optional<std::uint64_t> length = package::host_image_length(call->inputs);
  if (length && *length != inputs.input.size()) {
    return tl::unexpected(
        options.input.empty()
            ? fmt::format("call {} takes {} bytes of input, and no --input was given", options.call, *length)
            : fmt::format("{}: {} bytes, but call {} takes {} bytes of input", options.input, inputs.input.size(),
                          options.call, *length));
  }
  return {};
}

int run(const RunOptions& options) {
  const std::vector<DeviceChoice> devices = chosen_devices(options);
  const bool bring_up_only = options.package.empty();
  // Before anything is made: every thread started from here on inherits the
  // mask, and a signal is taken between the steps below or by the run.
  const StopSignalsHeld held;

  // The places the run writes to, checked and made ready before it starts.
  const bool several = devices.size() > 1;
  if (auto checked = check_outputs(options, devices); !checked) return fail(checked.error());
  if (several && !options.output.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.output, error);
    if (error) return fail(fmt::format("{}: {}", options.output, error.message()));
    for (const DeviceChoice& device : devices) {
      const std::string file = (std::filesystem::path(options.output) / device_name(device.node)).string();
      if (auto checked = check_writable(file); !checked) return fail(checked.error());
    }
  }
  std::unique_ptr<TraceFile> trace_file;
  if (!options.trace.empty()) {
    auto created = TraceFile::create(options.trace);
    if (!created) return fail(created.error());
    trace_file = std::move(*created);
  }
  const std::string process =
      bring_up_only ? "zor device init" : "zor run " + std::filesystem::path(options.package).filename().string();

  std::FILE* terminal = !options.quiet && !bring_up_only && ::isatty(STDERR_FILENO) ? stderr : nullptr;
  std::optional<ProgressBoard> board;
  if (several && terminal != nullptr) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const DeviceChoice& device : devices) names.push_back(device_name(device.node));
    board.emplace(terminal, std::move(names));
  }
  std::vector<std::unique_ptr<DeviceRun>> runs;
  // Whatever way the run ends, the trace is a whole document.
  auto end_trace = [&] {
    for (const auto& device_run : runs) device_run->finish_trace();
    return trace_file ? trace_file->close() : tl::expected<void, std::string>();
  };
  // A signal before any device is touched ends the run there, its trace whole.
  auto stopped_early = [&](int signal) {
    runs.clear();  // their memory given back while the trace still records it
    static_cast<void>(end_trace());
    fmt::print(stderr, "zor: {} before any device was touched\n", signal == SIGINT ? "interrupted" : "terminated");
    return 128 + signal;
  };
  for (std::size_t index = 0; index < devices.size(); ++index) {
    if (const int signal = held.take_pending(); signal != 0) return stopped_early(signal);
    // Each device is a process of the trace, named after it when there are several.
    TraceProcess traced{::getpid() + static_cast<int>(index),
                        several ? fmt::format("{} on {}", process, devices[index].node) : process};
    runs.push_back(std::make_unique<DeviceRun>(devices[index], trace_file.get(), std::move(traced),
                                               several ? device_name(devices[index].node) : std::string(), terminal,
                                               board ? &*board : nullptr, index));
  }

  // With threads to spare, each load's memory fills while the files are read
  // and the devices brought up; none of it touches a device.
  if (!bring_up_only && options.read.threads != 1) {
    for (const auto& device_run : runs) {
      if (const int signal = held.take_pending(); signal != 0) return stopped_early(signal);
      device_run->prepare_transport_memory();
    }
  }
  // Everything is read, and the job checked against the package, before any device is touched.
  auto read = read_inputs(options).and_then([&](Inputs inputs) -> tl::expected<Inputs, std::string> {
    if (inputs.bring_up_only) return inputs;
    return check_job(options, inputs).map([&] { return std::move(inputs); });
  });
  if (!read) {
    runs.clear();  // their memory given back while the trace still records it
    static_cast<void>(end_trace());
    return fail(read.error());
  }
  const Inputs inputs = std::move(*read);
  if (const int signal = held.take_pending(); signal != 0) return stopped_early(signal);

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
  command->add_option("--input", options->input,
                      "File holding the call's input (- for standard input; default: empty)");
  command->add_option("--output", options->output,
                      "Write the call's output here (- for standard output); with several devices, a directory "
                      "that gets a file per device, named after it");
  command->add_option("--expected", options->expected,
                      "Compare the output with this file (- for standard input); exit 1 if it differs");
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
