// `zor run` and `zor device init` on the sample set: in-process on the emulated
// device and under zor-emulate at a node, the output and its comparison, the
// trace file, and Ctrl-C in the middle of a load.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::slurp;

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override { writers::write_sample_set(dir_, writers::make_sample_set()); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The sample set's files for `call`, as arguments of `zor run`.
  std::string sample_arguments(const std::string& call) const {
    return fmt::format("'{}' --bootloader '{}' --config '{}' --call {} --input '{}'", path(writers::SAMPLE_PACKAGE),
                       path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION), call,
                       path(call + ".input"));
  }
  CommandResult zor(const std::string& arguments) {
    return testing::run_command(fmt::format("'{}' {}", ZOR_COMMAND, arguments), dir_);
  }

  zor::testing::ScratchDirectory scratch_{"zor-run-test"};
  const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(RunCommand, RunsEachSampleCallOnTheEmulatedDeviceInBothModes) {
  const std::string node = path("zor0");
  for (const std::string call : {"graph", "stream"}) {
    for (const bool at_node : {false, true}) {
      SCOPED_TRACE(call + (at_node ? " under zor-emulate" : " in-process"));
      const std::string output = path(call + ".output");
      const std::string arguments =
          fmt::format("run {} --output '{}' --expected '{}'", sample_arguments(call), output, path(call + ".expected"));
      const CommandResult run =
          at_node ? testing::run_command(fmt::format("'{}' --node '{}' -- '{}' {} --device '{}'", ZOR_EMULATE_COMMAND,
                                                     node, ZOR_COMMAND, arguments, node),
                                         dir_)
                  : zor(arguments + " --emulate");
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(slurp(output), slurp(path(call + ".expected")));
      EXPECT_NE(run.out.find("64 tiles in 1 batch,"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(", as expected"), std::string::npos) << run.out;
      for (const char* step : {"bring-up", "load", "session start"}) {
        EXPECT_NE(run.out.find(fmt::format("  {} ", step)), std::string::npos) << step << "\n" << run.out;
      }
      EXPECT_NE(run.err.find("no protocol violations"), std::string::npos) << run.err;
      fs::remove(output);
    }
  }
}

TEST_F(RunCommand, MaxDecodedBytesBoundsThePackageRead) {
  const CommandResult most =
      zor(fmt::format("run {} --emulate --max-decoded-bytes 18446744073709551615", sample_arguments("graph")));
  EXPECT_EQ(most.status, 0) << most.err;

  const CommandResult limited = zor(fmt::format("run {} --emulate --max-decoded-bytes 1", sample_arguments("graph")));
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, fmt::format("zor: {}: I/O error: decoded blobs exceed the limit of 1 bytes\n",
                                     path(writers::SAMPLE_PACKAGE)));

  const CommandResult malformed =
      zor(fmt::format("run {} --emulate --max-decoded-bytes -5", sample_arguments("graph")));
  EXPECT_EQ(malformed.status, 2);
  EXPECT_TRUE(
      malformed.err.starts_with("zor: --max-decoded-bytes: Value \"-5\" is not a whole number of bytes from 0 "
                                "to 18446744073709551615\nusage: zor run [OPTIONS] PACKAGE"))
      << malformed.err;
}

TEST_F(RunCommand, ABadPackageIsRefusedAlikeOnAnyNumberOfThreadsBeforeTheDeviceIsOpened) {
  // Two bad blobs: the first in list order is the one reported.
  const writers::SampleSet sample = writers::make_sample_set();
  ASSERT_GE(sample.application.blobs.size(), 2u);
  writers::PackageWriteOptions options;
  options.blobs.resize(sample.application.blobs.size());
  options.blobs[0].sha256 = std::vector<std::uint8_t>(32, 0);
  options.blobs.back().codec = 9;
  const std::string bad = path("bad.zpkg");
  writers::write_package_file(bad, sample.application, options);
  const std::string arguments = fmt::format("-v run '{}' --bootloader '{}' --config '{}' --device /nonexistent/zor0",
                                            bad, path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION));
  for (const std::string threads :
       {"", "--threads 1", "--threads 2", "--threads 8", "--threads 0", "ZOR_READ_THREADS=8", "ZOR_READ_THREADS=1"}) {
    SCOPED_TRACE(threads);
    const CommandResult run =
        threads.starts_with("ZOR_")
            ? testing::run_command(fmt::format("{} '{}' {}", threads, ZOR_COMMAND, arguments), dir_)
            : zor(fmt::format("{} {}", arguments, threads));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with(fmt::format("zor: {}: invalid package: blob digest mismatch\n", bad))) << run.err;
    EXPECT_EQ(run.err.find("opening ZOR device"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }

  const CommandResult malformed = zor(fmt::format("run {} --emulate --threads -1", sample_arguments("graph")));
  EXPECT_EQ(malformed.status, 2);
  EXPECT_TRUE(
      malformed.err.starts_with("zor: --threads: Value \"-1\" is not a whole number of threads from 0 to "
                                "4294967295\nusage: zor run [OPTIONS] PACKAGE"))
      << malformed.err;
  const CommandResult from_environment = testing::run_command(
      fmt::format("ZOR_READ_THREADS=many '{}' run {} --emulate", ZOR_COMMAND, sample_arguments("graph")), dir_);
  EXPECT_EQ(from_environment.status, 2);
  EXPECT_TRUE(from_environment.err.starts_with(
      "zor: --threads: Value \"many\" is not a whole number of threads from 0 to 4294967295\n"))
      << from_environment.err;
}

TEST_F(RunCommand, OutputToStandardOutputAndASummaryAsJson) {
  const CommandResult run = zor(fmt::format("run {} --emulate --output - --json", sample_arguments("graph")));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, slurp(path("graph.expected")));
  const auto summary_line = run.err.substr(run.err.find("{\""));
  const auto summary = nlohmann::json::parse(summary_line.substr(0, summary_line.find('\n')));
  EXPECT_EQ(summary.at("tiles"), 64);
  EXPECT_EQ(summary.at("batches"), 1);
  EXPECT_EQ(summary.at("bytes").at("output"), slurp(path("graph.expected")).size());
  EXPECT_TRUE(summary.at("steps_ms").contains("call graph"));
}

TEST_F(RunCommand, AMismatchExitsOneNamingTheFirstDifferingOffset) {
  std::string expected = slurp(path("graph.expected"));
  expected[5] = static_cast<char>(expected[5] ^ 0x40);
  const std::string altered = path("altered.expected");
  std::ofstream(altered, std::ios::binary) << expected;
  const CommandResult run = zor(fmt::format("run {} --emulate --expected '{}'", sample_arguments("graph"), altered));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(fmt::format("zor: output differs from {}: {} bytes produced, {} expected, first difference at "
                                     "offset 5\n",
                                     altered, expected.size(), expected.size())),
            std::string::npos)
      << run.err;

  const CommandResult shorter =
      zor(fmt::format("run {} --emulate --expected '{}'", sample_arguments("graph"), path("stream.input")));
  EXPECT_EQ(shorter.status, 1);
  EXPECT_NE(shorter.err.find("first difference at offset 0"), std::string::npos) << shorter.err;
}

TEST_F(RunCommand, ReadsEveryFileBeforeTheDeviceAndNamesTheOneItCannot) {
  const std::string missing = path("missing.input");
  const CommandResult run = zor(fmt::format("-v run '{}' --bootloader '{}' --config '{}' --emulate --input '{}'",
                                            path(writers::SAMPLE_PACKAGE), path(writers::SAMPLE_BOOTLOADER),
                                            path(writers::SAMPLE_CONFIGURATION), missing));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(fmt::format("zor: {}: No such file or directory\n", missing)), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("opening ZOR device"), std::string::npos) << run.err;

  const CommandResult directory = zor(fmt::format("run '{}' --bootloader x --config x --emulate", dir_.string()));
  EXPECT_EQ(directory.status, 1);
  EXPECT_TRUE(directory.err.starts_with(fmt::format("zor: {}: ", dir_.string()))) << directory.err;
}

TEST_F(RunCommand, TheTraceHoldsTheStepsBatchesWaitsPhasesAndEveryDeviceAccess) {
  const std::string trace_file = path("trace.json");
  const CommandResult run = zor(fmt::format("run {} --emulate --trace '{}'", sample_arguments("stream"), trace_file));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto trace = nlohmann::json::parse(slurp(trace_file));
  std::multiset<std::string> spans;
  std::set<std::string> registers, requests;
  std::vector<std::string> open;
  double last = 0;
  for (const auto& event : trace.at("traceEvents")) {
    const std::string phase = event.at("ph");
    EXPECT_GE(event.at("ts").get<double>(), last);
    last = event.at("ts").get<double>();
    if (phase == "B") {
      spans.insert(event.at("name").get<std::string>());
      open.push_back(event.at("name"));
    } else if (phase == "E") {
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(open.back(), event.at("name"));  // properly nested
      open.pop_back();
    } else if (event.at("cat") == "register") {
      registers.insert(event.at("args").at("register").get<std::string>());
    } else if (event.at("cat") == "request" && event.at("args").contains("request")) {
      requests.insert(event.at("args").at("request").get<std::string>());
    }
  }
  EXPECT_TRUE(open.empty());
  for (const char* span : {"bring-up", "open", "initialisation", "replay", "load", "loader", "batch 0", "session start",
                           "handshake", "call stream", "invoke stream", "phase 0", "wait"}) {
    EXPECT_GE(spans.count(span), 1u) << span;
  }
  for (const char* name : {"HSP mark", "HSP acknowledge", "CCSR", "exchange buffer 0", "autoloader control"}) {
    EXPECT_TRUE(registers.contains(name)) << name;
  }
  for (const char* name :
       {"attach ZOR", "set ZOR ID", "mailbox exchange", "attach host buffer", "detach host buffer"}) {
    EXPECT_TRUE(requests.contains(name)) << name;
  }
  // Every phase of the call has its span.
  const std::size_t phases = spans.count("phase 0") + spans.count("phase 1") + spans.count("phase 2") +
                             spans.count("phase 3") + spans.count("phase 4") + spans.count("phase 5");
  EXPECT_GE(phases, 2u);
}

// The spans of a whole run, in the order begun, and the summary's counts: the
// trace follows the device's steps, never the wording of its log.
TEST_F(RunCommand, TheTraceOfARunHasEachSpanInItsPlaceAndTheSummaryItsCounts) {
  using Names = std::vector<std::string>;
  const Names run_up = {
      "bring-up", "open", "initialisation", "replay", "load", "loader",        "install secondary loader",
      "batch 0",  "wait", "wait",           "wait",   "wait", "session start", "handshake",
      "wait",     "wait"};
  const std::map<std::string, Names> calls = {
      {"graph", {"call graph", "invoke graph", "phase 0", "wait", "wait", "phase 1", "wait", "wait"}},
      {"stream", {"call stream", "invoke stream", "phase 0", "wait",    "wait",    "phase 1", "wait",    "wait",
                  "phase 2",     "wait",          "wait",    "phase 3", "wait",    "wait",    "phase 4", "wait",
                  "wait",        "phase 5",       "wait",    "wait",    "phase 6", "wait",    "wait",    "phase 7",
                  "wait",        "wait",          "phase 8", "wait",    "wait"}},
  };
  for (const auto& [call, call_spans] : calls) {
    SCOPED_TRACE(call);
    const std::string trace_file = path(call + ".trace.json");
    const CommandResult run =
        zor(fmt::format("run {} --emulate --json --trace '{}'", sample_arguments(call), trace_file));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto trace = nlohmann::json::parse(slurp(trace_file));
    Names begun;
    for (const auto& event : trace.at("traceEvents")) {
      if (event.at("ph") == "B") begun.push_back(event.at("name"));
    }
    Names expected = run_up;
    expected.insert(expected.end(), call_spans.begin(), call_spans.end());
    EXPECT_EQ(begun, expected);

    const auto summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary.at("tiles"), 64);
    EXPECT_EQ(summary.at("batches"), 1);
    EXPECT_EQ(summary.at("bytes").at("transport"), 1118208);
  }
}

// zor-emulate --trace: the device side's ordered access log, as the same kind of file.
TEST_F(RunCommand, UnderZorEmulateTheDeviceSideWritesItsAccessLogAsATrace) {
  const std::string node = path("zor0"), host_trace = path("host.json"), device_trace = path("device.json");
  const CommandResult run = testing::run_command(
      fmt::format("'{}' --node '{}' --trace '{}' -- '{}' run {} --device '{}' --trace '{}'", ZOR_EMULATE_COMMAND, node,
                  device_trace, ZOR_COMMAND, sample_arguments("graph"), node, host_trace),
      dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  // The requests, in order, as the host sent them and as the device received them.
  auto requests = [](const nlohmann::json& trace) {
    std::vector<std::string> names;
    for (const auto& event : trace.at("traceEvents")) {
      if (event.at("ph") == "i" && event.at("args").contains("request"))
        names.push_back(event.at("args").at("request"));
    }
    return names;
  };
  const auto device = nlohmann::json::parse(slurp(device_trace));
  const auto host = nlohmann::json::parse(slurp(host_trace));
  EXPECT_EQ(requests(device), requests(host));
  ASSERT_GE(requests(device).size(), 5u);
  EXPECT_EQ(requests(device).front(), "attach ZOR");
  EXPECT_EQ(device.at("traceEvents").front().at("name"), "open");
  EXPECT_EQ(device.at("traceEvents").back().at("name"), "close");
}

// A device that keeps fewer accesses than the run made: its trace holds the
// latest ones, in order, after an event that counts those it dropped.
TEST_F(RunCommand, UnderZorEmulateATraceThatDroppedAccessesSaysHowMany) {
  const std::string node = path("zor0"), full_trace = path("full.json"), short_trace = path("short.json");
  auto trace_kept = [&](const std::string& history, const std::string& trace) {
    const CommandResult run = testing::run_command(
        fmt::format("ZOR_EMULATE_HISTORY={} '{}' --node '{}' --trace '{}' -- '{}' run {} --device '{}'", history,
                    ZOR_EMULATE_COMMAND, node, trace, ZOR_COMMAND, sample_arguments("graph"), node),
        dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(slurp(trace)).at("traceEvents");
  };
  const auto full = trace_kept("1000000", full_trace);
  const auto kept = trace_kept("3", short_trace);
  ASSERT_GT(full.size(), 4u);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_NE(full.front().at("name"), kept.front().at("name"));
  EXPECT_EQ(kept.front().at("name"), fmt::format("dropped {} events", full.size() - 3));
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].at("name"), full[full.size() - 4 + i].at("name"));
  }
}

// Runs zor with its standard error on a pipe; once `cue` shows there, sends `signal`.
CommandResult run_and_signal(const std::vector<std::string>& arguments, const std::string& cue, int signal) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {-1, "", "pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::setenv("ZOR_EMULATE_STALL_FROM", "0", 1);  // the device never takes batch 0: the load waits
    std::vector<char*> argv{const_cast<char*>(ZOR_COMMAND)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(ZOR_COMMAND, argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string err;
  bool signalled = false;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
    err.append(chunk, static_cast<std::size_t>(got));
    if (!signalled && err.find(cue) != std::string::npos) {
      ::kill(child, signal);
      signalled = true;
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", err};
}

TEST_F(RunCommand, ASignalDuringALoadCleansUpAndExitsWithTheSignalsStatus) {
  for (const auto& [signal, status] : std::map<int, int>{{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    std::vector<std::string> arguments{"-v",
                                       "run",
                                       path(writers::SAMPLE_PACKAGE),
                                       "--bootloader",
                                       path(writers::SAMPLE_BOOTLOADER),
                                       "--config",
                                       path(writers::SAMPLE_CONFIGURATION),
                                       "--emulate"};
    const auto started = std::chrono::steady_clock::now();
    const CommandResult run = run_and_signal(arguments, "submitting application tile batch", signal);
    EXPECT_EQ(run.status, status) << run.err;
    // It stopped at its next poll, not at the end of the batch's 10-second time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(run.err.find("zor: emulated device after clean-up: no buffer index attached, exchange-buffer registers "
                           "restored, host buffers unmapped, node closed\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("zor: emulated device: no protocol violations"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("host exchange session"), std::string::npos) << run.err;  // stopped before the session
  }
}

TEST_F(RunCommand, DeviceInitBringsTheDeviceUpOnly) {
  const CommandResult run =
      zor(fmt::format("device init --emulate --config '{}'", path(writers::SAMPLE_CONFIGURATION)));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("/dev/zor0: brought up in "), std::string::npos) << run.out;

  const CommandResult bad = zor(fmt::format("device init --emulate --config '{}'", path(writers::SAMPLE_PACKAGE)));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("zor: bring-up: invalid device data: "), std::string::npos) << bad.err;

  const CommandResult absent =
      zor(fmt::format("device init --device /nonexistent/zor0 --config '{}'", path(writers::SAMPLE_CONFIGURATION)));
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("zor: bring-up: "), std::string::npos) << absent.err;
}

}  // namespace
}  // namespace zor::tools
