// `zor run` and `zor device init` on the sample set: in-process on the emulated
// device and under zor-emulate at a node, the output and its comparison, the
// trace file, and Ctrl-C in the middle of a load.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "trace_format.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::slurp;

// Gives each test a fresh folder with the sample set in it. Commands run with that folder as their
// working directory, so a relative name such as o.bin in a command line and path("o.bin") in the
// test mean the same file, and the captured streams land there as well.
class RunCommand : public ::testing::Test {
 protected:
  // Written anew before each test, so a test may overwrite or remove sample files without
  // affecting the next one.
  void SetUp() override { writers::write_sample_set(dir_, writers::make_sample_set()); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // `zor -v run` of the sample package, then `options`: an argument list for run_and_signal.
  std::vector<std::string> verbose_sample_run(std::vector<std::string> options) const {
    // The paths carry no quotes because this list goes straight to execv, with no shell in
    // between. The -v matters to the callers: they wait for a log line on standard error before
    // they send a signal. No --call is given, so the input is that of the graph call.
    std::vector<std::string> arguments{"-v",
                                       "run",
                                       path(writers::SAMPLE_PACKAGE),
                                       "--bootloader",
                                       path(writers::SAMPLE_BOOTLOADER),
                                       "--config",
                                       path(writers::SAMPLE_CONFIGURATION),
                                       "--input",
                                       path("graph.input")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }
  // The sample set's files for `call`, as arguments of `zor run`.
  std::string sample_arguments(const std::string& call) const {
    // Quoted for the shell, unlike verbose_sample_run. The input file is found by the call's name,
    // so `call` must be one whose .input file the sample set contains.
    return fmt::format("'{}' --bootloader '{}' --config '{}' --call {} --input '{}'", path(writers::SAMPLE_PACKAGE),
                       path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION), call,
                       path(call + ".input"));
  }
  CommandResult zor(const std::string& arguments) {
    return testing::run_command(fmt::format("'{}' {}", ZOR_COMMAND, arguments), dir_);
  }

  zor::testing::ScratchDirectory scratch_{"zor-run-test"};
  // SetUp and the helpers use this reference, which is bound to what scratch_ returns; it has to
  // stay below scratch_, since members are initialised in declaration order.
  const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(RunCommand, RunsEachSampleCallOnTheEmulatedDeviceInBothModes) {
  // Used in the second mode only: zor-emulate serves a device at this path and runs the command
  // after `--`, which opens it as it would a real node.
  const std::string node = path("zor0");
  for (const std::string call : {"graph", "stream"}) {
    for (const bool at_node : {false, true}) {
      SCOPED_TRACE(call + (at_node ? " under zor-emulate" : " in-process"));
      const std::string output = path(call + ".output");
      // The command gets both --output and --expected, so it writes the bytes and compares them
      // itself in the same run.
      const std::string arguments =
          fmt::format("run {} --output '{}' --expected '{}'", sample_arguments(call), output, path(call + ".expected"));
      const CommandResult run =
          at_node ? testing::run_command(fmt::format("'{}' --node '{}' -- '{}' {} --device '{}'", ZOR_EMULATE_COMMAND,
                                                     node, ZOR_COMMAND, arguments, node),
                                         dir_)
                  : zor(arguments + " --emulate");
      EXPECT_EQ(run.status, 0) << run.err;
      // The test compares the file on its own as well, so a fault in the command's comparison
      // cannot hide wrong output.
      EXPECT_EQ(slurp(output), slurp(path(call + ".expected")));
      EXPECT_NE(run.out.find("64 tiles in 1 batch,"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(", as expected"), std::string::npos) << run.out;
      for (const char* step : {"bring-up", "load", "session start"}) {
        EXPECT_NE(run.out.find(fmt::format("  {} ", step)), std::string::npos) << step << "\n" << run.out;
      }
      // The emulated device reports on standard error in both modes, so the same check shows that
      // the host kept to the protocol in each.
      EXPECT_NE(run.err.find("no protocol violations"), std::string::npos) << run.err;
      // Removed so that the next mode cannot pass on the file this one wrote.
      fs::remove(output);
    }
  }
}

TEST_F(RunCommand, MaxDecodedBytesBoundsThePackageRead) {
  const CommandResult most =
      zor(fmt::format("run {} --emulate --max-decoded-bytes 18446744073709551615", sample_arguments("graph")));
  EXPECT_EQ(most.status, 0) << most.err;

  // The comparison covers all of standard error. An emulated device would have added its report
  // there, so a match also shows that the run stopped before it had one.
  const CommandResult limited = zor(fmt::format("run {} --emulate --max-decoded-bytes 1", sample_arguments("graph")));
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, fmt::format("zor: {}: I/O error: decoded blobs exceed the limit of 1 bytes\n",
                                     path(writers::SAMPLE_PACKAGE)));

  // The value starts with a dash, yet it must be taken as the option's value and quoted in the
  // message, not be read as another option.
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
  // With a single blob, front and back would be the same one and the two faults would fall
  // together.
  ASSERT_GE(sample.application.blobs.size(), 2u);
  writers::PackageWriteOptions options;
  // Default encodings leave the blobs in between unchanged. The first blob then gets a digest that
  // does not match and the last an unknown codec, so the message shows which blob was reported.
  options.blobs.resize(sample.application.blobs.size());
  options.blobs[0].sha256 = std::vector<std::uint8_t>(32, 0);
  options.blobs.back().codec = 9;
  const std::string bad = path("bad.zpkg");
  writers::write_package_file(bad, sample.application, options);
  // The device path does not exist. If the run opened the device before it had read the package,
  // the error would name the device instead of the package.
  const std::string arguments = fmt::format("-v run '{}' --bootloader '{}' --config '{}' --device /nonexistent/zor0",
                                            bad, path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION));
  // Entries that begin with ZOR_ are variable assignments and go before the command's name; the
  // others are options and go after it. The empty entry is the default number of threads.
  for (const std::string threads :
       {"", "--threads 1", "--threads 2", "--threads 8", "--threads 0", "ZOR_READ_THREADS=8", "ZOR_READ_THREADS=1"}) {
    SCOPED_TRACE(threads);
    const CommandResult run =
        threads.starts_with("ZOR_")
            ? testing::run_command(fmt::format("{} '{}' {}", threads, ZOR_COMMAND, arguments), dir_)
            : zor(fmt::format("{} {}", arguments, threads));
    EXPECT_EQ(run.status, 1);
    // Only the end is compared, because -v puts log lines before the error.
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
  // A malformed value from the environment is refused like one given on the command line: the
  // message names --threads, and the status is 2.
  const CommandResult from_environment = testing::run_command(
      fmt::format("ZOR_READ_THREADS=many '{}' run {} --emulate", ZOR_COMMAND, sample_arguments("graph")), dir_);
  EXPECT_EQ(from_environment.status, 2);
  EXPECT_TRUE(from_environment.err.starts_with(
      "zor: --threads: Value \"many\" is not a whole number of threads from 0 to 4294967295\n"))
      << from_environment.err;
}

TEST_F(RunCommand, OutputToStandardOutputAndASummaryAsJson) {
  // With `--output -` standard output belongs to the raw result, so the JSON summary goes to
  // standard error. Without it, other tests parse the summary from standard output.
  const CommandResult run = zor(fmt::format("run {} --emulate --output - --json", sample_arguments("graph")));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, slurp(path("graph.expected")));
  // The summary shares standard error with the emulated device's report, so it is cut out from its
  // opening brace to the end of its line. If there is no summary, find gives npos and substr
  // throws, which fails the test.
  const auto summary_line = run.err.substr(run.err.find("{\""));
  const auto summary = nlohmann::json::parse(summary_line.substr(0, summary_line.find('\n')));
  EXPECT_EQ(summary.at("tiles"), 64);
  EXPECT_EQ(summary.at("batches"), 1);
  EXPECT_EQ(summary.at("bytes").at("output"), slurp(path("graph.expected")).size());
  EXPECT_TRUE(summary.at("steps_ms").contains("call graph"));
}

TEST_F(RunCommand, AMismatchExitsOneNamingTheFirstDifferingOffset) {
  std::string expected = slurp(path("graph.expected"));
  // Flipping one bit keeps the length the same, so the difference lies in the content alone.
  // Offsets count from 0: byte index 5 is reported as offset 5.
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

  // The input of the other call serves as an unrelated file; it differs from the output in its
  // first byte, so the reported offset is 0.
  const CommandResult shorter =
      zor(fmt::format("run {} --emulate --expected '{}'", sample_arguments("graph"), path("stream.input")));
  EXPECT_EQ(shorter.status, 1);
  EXPECT_NE(shorter.err.find("first difference at offset 0"), std::string::npos) << shorter.err;
}

TEST_F(RunCommand, ReadsEveryFileBeforeTheDeviceAndNamesTheOneItCannot) {
  const std::string missing = path("missing.input");
  // The other three files exist and -v is on, so had the device been opened before the input was
  // read, the log would show it.
  const CommandResult run = zor(fmt::format("-v run '{}' --bootloader '{}' --config '{}' --emulate --input '{}'",
                                            path(writers::SAMPLE_PACKAGE), path(writers::SAMPLE_BOOTLOADER),
                                            path(writers::SAMPLE_CONFIGURATION), missing));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(fmt::format("zor: {}: No such file or directory\n", missing)), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("opening ZOR device"), std::string::npos) << run.err;

  // Neither `x` exists, yet the message must name the directory given as the package: the
  // package's failure is the one reported.
  const CommandResult directory = zor(fmt::format("run '{}' --bootloader x --config x --emulate", dir_.string()));
  EXPECT_EQ(directory.status, 1);
  EXPECT_TRUE(directory.err.starts_with(fmt::format("zor: {}: ", dir_.string()))) << directory.err;
}

TEST_F(RunCommand, TheTraceHoldsTheStepsBatchesWaitsPhasesAndEveryDeviceAccess) {
  const std::string trace_file = path("trace.json");
  const CommandResult run = zor(fmt::format("run {} --emulate --trace '{}'", sample_arguments("stream"), trace_file));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto trace = nlohmann::json::parse(slurp(trace_file));
  // A multiset, since a span name may occur more than once in a run. `open` below is a stack of
  // the spans begun and not yet ended.
  std::multiset<std::string> spans;
  std::set<std::string> registers, requests;
  std::vector<std::string> open;
  double last = 0;
  for (const auto& event : trace.at("traceEvents")) {
    const std::string phase = event.at("ph");
    // Metadata events are skipped before the time is looked at, so they take no part in the order
    // check.
    if (phase == "M") continue;  // names of the process and its tracks
    // Events must stand in the file in time order; equal times are allowed.
    EXPECT_GE(event.at("ts").get<double>(), last);
    last = event.at("ts").get<double>();
    if (phase == "B") {
      spans.insert(event.at("name").get<std::string>());
      open.push_back(event.at("name"));
    } else if (phase == "E") {
      // An end without a begin would make back() undefined, so the test stops here rather than
      // going on.
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(open.back(), event.at("name"));  // properly nested
      open.pop_back();
    } else if (phase == "s") {
      continue;  // a hand-over's flow
    } else if (event.at("cat") == "register") {
      registers.insert(event.at("args").at("register").get<std::string>());
    } else if (event.at("cat") == "request" && event.at("args").contains("request")) {
      // Not every event in this category names a request, and at() would throw on one that does
      // not, so contains() is asked first.
      requests.insert(event.at("args").at("request").get<std::string>());
    }
  }
  EXPECT_TRUE(open.empty());
  // This loop asks only that each span occurs. Its exact place and depth are checked through
  // run_spans in expect_host_trace.
  for (const char* span : {"bring-up", "open", "initialisation", "replay", "load", "loader", "batch 0", "session start",
                           "handshake", "call stream", "invoke stream", "phase 0", "wait: execute sentinel"}) {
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
  // A lower bound is enough here; the exact number of phases is checked in the test that compares
  // whole span tables.
  EXPECT_GE(phases, 2u);
}

// The spans of a whole run as every viewer must draw them: the format check
// passes, each span of the table is in its place and at its depth, the loader's
// installation ends before the first batch begins, the mapping of the
// transport memory lies in the span that sets it up (its own span before the
// bring-up when the run reads on several threads, else the load's set-up of
// the transport buffer), and the summary keeps its counts; the trace follows
// the device's steps, never the wording of its log.
struct ExpectedSpan {
  std::string name;
  // The number of spans that enclose this one: "bring-up" is at 0 and "open", inside it, at 1.
  std::size_t depth;
};
using ExpectedSpans = std::vector<ExpectedSpan>;

// Memory prepared ahead: the run reads on more than one thread, as it does unless told otherwise.
enum class TransportMemory { PreparedAhead, MappedByTheLoad };

// Builds the list in the order the spans begin, so a parent stands before its children and the
// depth alone tells where each belongs. It is compared as a whole with what was drawn: an extra,
// missing or moved span in the command's trace fails the tests until this table follows.
ExpectedSpans run_spans(const std::string& call, std::uint32_t phases,
                        TransportMemory memory = TransportMemory::PreparedAhead) {
  ExpectedSpans spans;
  // Its place at the front is part of the check: the memory is prepared while the package is still
  // being read, so its span begins before the bring-up.
  if (memory == TransportMemory::PreparedAhead) spans.push_back({"transport memory", 0});
  spans.insert(spans.end(), {{"bring-up", 0},
                             {"open", 1},
                             {"initialisation", 1},
                             {"replay", 1},
                             {"load", 0},
                             {"loader", 1},
                             {"install secondary loader", 2},
                             {"set up transport buffer", 2},
                             {"batch 0", 2},
                             {"wait: batch 0 taken", 3},
                             {"wait: loader ready for the execute sentinel", 2},
                             {"wait: execute sentinel", 2},
                             {"wait: application's initial sync", 2},
                             {"session start", 0},
                             {"handshake", 1},
                             {"wait: session handshake", 2},
                             {"wait: pages taken", 2},
                             {"call " + call, 0},
                             {"invoke " + call, 1}});
  // Each phase adds three spans, so two phases add six. A phase is at depth 2, inside "invoke" at
  // 1 and "call" at 0, and its two waits are at depth 3: one before it starts and one until it is
  // handed back.
  for (std::uint32_t phase = 0; phase < phases; ++phase) {
    spans.push_back({fmt::format("phase {}", phase), 2});
    spans.push_back({fmt::format("wait: idle before phase {}", phase), 3});
    spans.push_back({fmt::format("wait: phase {} handed back", phase), 3});
  }
  spans.push_back({"clean-up", 0});
  return spans;
}

// The thread id of the track called `name` in process `pid`; -1, which no track has, if there is none.
long long track(const testing::TraceCheck& check, long long pid, const std::string& name) {
  // EXPECT is used since ASSERT needs a function that returns void. The test goes on with -1 and
  // then fails on the spans it does not find.
  const auto tid = check.thread(pid, name);
  EXPECT_TRUE(tid.has_value()) << "no track " << name << " in process " << pid;
  return tid.value_or(-1);
}

// The spans of `pid` on its thread `tid` as (name, depth), in the order begun.
ExpectedSpans drawn_spans(const testing::TraceCheck& check, long long pid, long long tid) {
  // Reduces the spans to the two fields that run_spans predicts, leaving out times, which differ
  // from run to run.
  ExpectedSpans drawn;
  for (const testing::TraceSpan* span : check.spans_of(pid, tid)) drawn.push_back({span->name, span->depth});
  return drawn;
}

// EXPECT_EQ on two ExpectedSpans needs this comparison, and PrintTo below makes GoogleTest print a
// failing list as names and depths instead of raw bytes. Both must be in the namespace of
// ExpectedSpan to be found.
bool operator==(const ExpectedSpan& a, const ExpectedSpan& b) { return a.name == b.name && a.depth == b.depth; }
void PrintTo(const ExpectedSpan& span, std::ostream* out) { *out << span.name << " at depth " << span.depth; }

// The host's side of a run's trace: its process, spans and the transport buffer's mapping.
void expect_host_trace(const testing::TraceCheck& check, const std::string& call, std::uint32_t phases,
                       TransportMemory memory = TransportMemory::PreparedAhead) {
  // Compared with an empty list instead of asking empty(), so that a failure prints the faults
  // themselves.
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  // A run on one device names its process after the package alone. Runs on several devices add "
  // on " and the node, so this helper does not fit them.
  const auto host = check.process("zor run " + std::string(writers::SAMPLE_PACKAGE));
  // An ASSERT in a helper leaves the helper only; the calling test goes on after it.
  ASSERT_TRUE(host.has_value());
  const long long steps = track(check, *host, "steps");
  EXPECT_NE(track(check, *host, "registers"), -1);
  const long long requests = track(check, *host, "requests");
  EXPECT_EQ(drawn_spans(check, *host, steps), run_spans(call, phases, memory));

  const testing::TraceSpan* install = check.first_span(*host, steps, "install secondary loader");
  const testing::TraceSpan* batch = check.first_span(*host, steps, "batch 0");
  // The span that must hold the mapping depends on how the run reads: its own span when the memory
  // is prepared ahead, else the set-up inside the load.
  const testing::TraceSpan* buffer = check.first_span(
      *host, steps, memory == TransportMemory::PreparedAhead ? "transport memory" : "set up transport buffer");
  // first_span gives a pointer that is null when there is no such span, so all three are checked
  // before they are used.
  ASSERT_TRUE(install && batch && buffer);
  EXPECT_LE(install->end, batch->begin);
  std::size_t mappings = 0;
  for (const testing::TraceInstant& instant : check.instants) {
    // The size picks the transport buffer's mapping out of the other host memory mappings. The
    // name is tested first, because instants of other kinds need not have a "bytes" argument and
    // at() would throw.
    if (instant.pid != *host || instant.name != "map host memory" || instant.args.at("bytes") != 0x2842000) continue;
    ++mappings;
    EXPECT_EQ(instant.tid, requests);
    EXPECT_GE(instant.ts, buffer->begin);
    EXPECT_LE(instant.ts, buffer->end);
  }
  // Exactly one: a run that prepared the memory ahead must not map it a second time in the load.
  EXPECT_EQ(mappings, 1u);
}

TEST_F(RunCommand, ABadPackageLeavesAWholeTraceWithTheTransportMemoryGivenBack) {
  // The memory is set up while the package is read; the read fails, and the
  // memory goes back before the trace is closed.
  const std::string bad = path("cut.zpkg");
  const std::string whole = slurp(path(writers::SAMPLE_PACKAGE));
  // Half of the file is enough for the reader to start on the message and then run out of data,
  // which gives the "Premature EOF" in the expected error.
  std::ofstream(bad, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const std::string trace_file = path("bad.trace.json");
  const CommandResult run =
      zor(fmt::format("-v run '{}' --bootloader '{}' --config '{}' --emulate --trace '{}'", bad,
                      path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION), trace_file));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(fmt::format("zor: {}: Cap'n Proto error: Premature EOF", bad)), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("opening ZOR device"), std::string::npos) << run.err;

  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(trace_file)));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  const auto host = check.process("zor run cut.zpkg");
  ASSERT_TRUE(host.has_value());
  // The transport memory is the one span drawn: the bring-up was never begun, and the span was
  // closed although the run failed.
  EXPECT_EQ(drawn_spans(check, *host, 1), (ExpectedSpans{{"transport memory", 0}}));
  std::vector<std::string> memory;
  // Instants with a "bytes" argument are the ones about memory here. One map followed by one
  // unmap, and nothing else, shows that what was mapped was given back.
  for (const testing::TraceInstant& instant : check.instants) {
    if (instant.pid == *host && instant.args.contains("bytes")) memory.push_back(instant.name);
  }
  EXPECT_EQ(memory, (std::vector<std::string>{"map host memory", "unmap host memory"}));
}

TEST_F(RunCommand, TheTraceOfARunHasEachSpanInItsPlaceAndTheSummaryItsCounts) {
  struct Run {
    std::string call;
    std::uint32_t phases;
    std::string threads;
    TransportMemory memory;
  };
  // The graph call has 2 phases and the stream call 9. The third row repeats graph on one reading
  // thread, where no memory is prepared ahead and the mapping moves into the load.
  for (const Run& row :
       {Run{"graph", 2, "", TransportMemory::PreparedAhead}, Run{"stream", 9, "", TransportMemory::PreparedAhead},
        Run{"graph", 2, "--threads 1", TransportMemory::MappedByTheLoad}}) {
    SCOPED_TRACE(row.call + " " + row.threads);
    // Named after the call, so the third row overwrites the trace of the first; each trace is read
    // before the next run starts.
    const std::string trace_file = path(row.call + ".trace.json");
    const CommandResult run = zor(
        fmt::format("run {} --emulate --json --trace '{}' {}", sample_arguments(row.call), trace_file, row.threads));
    ASSERT_EQ(run.status, 0) << run.err;
    expect_host_trace(testing::check_trace(nlohmann::json::parse(slurp(trace_file))), row.call, row.phases, row.memory);

    const auto summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary.at("tiles"), 64);
    EXPECT_EQ(summary.at("batches"), 1);
    // The same number is expected of all three rows: it depends neither on the call nor on the
    // number of reading threads.
    EXPECT_EQ(summary.at("bytes").at("transport"), 1118208);
  }
}

// Under zor-emulate the device writes its side on the same clock, as a process
// of its own; merged with the host's, the device's handling of each hand-over
// lies within the host's span of it, and a flow joins the two.
TEST_F(RunCommand, TheHostsAndTheDevicesTracesMergeIntoOneTimeline) {
  const std::string node = path("zor0"), host_trace = path("host.json"), device_trace = path("device.json"),
                    merged = path("merged.json");
  // The two --trace options belong to different programs: the one before `--` is zor-emulate's and
  // writes the device's side, the one after it is the run's and writes the host's.
  const CommandResult run = testing::run_command(
      fmt::format("'{}' --node '{}' --trace '{}' -- '{}' run {} --device '{}' --trace '{}'", ZOR_EMULATE_COMMAND, node,
                  device_trace, ZOR_COMMAND, sample_arguments("graph"), node, host_trace),
      dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  const CommandResult merge = zor(fmt::format("trace merge '{}' '{}' -o '{}'", host_trace, device_trace, merged));
  ASSERT_EQ(merge.status, 0) << merge.err;
  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(merged)));
  // The host's part must pass the same checks after the merge as it does alone, so merging may not
  // reorder, rename or drop its spans.
  expect_host_trace(check, "graph", 2);

  const auto device = check.process("device");
  ASSERT_TRUE(device.has_value());
  EXPECT_NE(track(check, *device, "requests"), -1);
  const long long activity = track(check, *device, "activity");
  // Four steps of the load and start, then one span a phase, all at depth 0. The test with two
  // nodes counts on the same pattern when it expects 4 + 9 spans for the stream call.
  EXPECT_EQ(drawn_spans(check, *device, activity), (ExpectedSpans{{"batch 0", 0},
                                                                  {"execute sentinel", 0},
                                                                  {"start the application", 0},
                                                                  {"take the pages", 0},
                                                                  {"graph phase 0", 0},
                                                                  {"graph phase 1", 0}}));
  // Each hand-over the device picked up, within the host's span that holds the
  // hand-over (the marks of the execute sentinel, the start and the pages come
  // before the waits for them begin).
  const auto host = *check.process("zor run " + std::string(writers::SAMPLE_PACKAGE));
  // Device span on the left, the host span that must enclose it on the right. The sentinel and the
  // start map to the whole "loader" span, not to the host's wait for them, because the device may
  // pick them up before that wait begins.
  const std::map<std::string, std::string> within = {
      {"batch 0", "batch 0"},          {"execute sentinel", "loader"}, {"start the application", "loader"},
      {"take the pages", "handshake"}, {"graph phase 0", "phase 0"},   {"graph phase 1", "phase 1"}};
  for (const auto& [device_span, host_span] : within) {
    SCOPED_TRACE(device_span);
    const testing::TraceSpan* picked_up = check.first_span(*device, activity, device_span);
    const testing::TraceSpan* handed_over = check.first_span(host, track(check, host, "steps"), host_span);
    ASSERT_TRUE(picked_up && handed_over);
    // Times from two processes can be compared because both files use one clock. If the host's
    // span is 10 to 50, the device's may be 12 to 40, but not 8 to 40 or 12 to 55.
    EXPECT_LE(handed_over->begin, picked_up->begin);
    EXPECT_LE(picked_up->end, handed_over->end);
  }
  std::vector<std::string> flows;
  const auto document = nlohmann::json::parse(slurp(merged));
  for (const auto& event : document.at("traceEvents")) {
    // Phase "f" marks the end of a flow, so each hand-over is counted once although it also has a
    // start event. The list fixes the order in the merged file as well: two for the load, then one
    // for each of the two phases.
    if (event.at("ph") == "f") flows.push_back(event.at("id"));
  }
  EXPECT_EQ(flows, (std::vector<std::string>{"load hand-over 0", "load hand-over 1", "phase hand-over 0",
                                             "phase hand-over 1"}));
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
    // Collects request names in file order. Both sides record a request under the same argument,
    // so equal lists mean that none was lost, doubled or reordered on the way.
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
  // Without a minimum, two empty lists would count as equal, and front() below needs at least one
  // entry.
  ASSERT_GE(requests(device).size(), 5u);
  EXPECT_EQ(requests(device).front(), "attach ZOR");
  // These are the device's instants of all kinds, not only requests: the log must begin with the
  // node being opened and end with its closing.
  std::vector<std::string> accesses;
  for (const auto& event : device.at("traceEvents")) {
    if (event.at("ph") == "i") accesses.push_back(event.at("name"));
  }
  ASSERT_FALSE(accesses.empty());
  EXPECT_EQ(accesses.front(), "open");
  EXPECT_EQ(accesses.back(), "close");
}

// A device that keeps fewer accesses than the run made: its trace holds the
// latest ones, in order, after an event that counts those it dropped.
TEST_F(RunCommand, UnderZorEmulateATraceThatDroppedAccessesSaysHowMany) {
  const std::string node = path("zor0"), full_trace = path("full.json"), short_trace = path("short.json");
  // Runs the graph call with a device that keeps `history` accesses and returns the instants on
  // its "requests" track, in file order. The event that counts dropped accesses is on that track
  // too, so it is part of the result.
  auto trace_kept = [&](const std::string& history, const std::string& trace) {
    const CommandResult run = testing::run_command(
        fmt::format("ZOR_EMULATE_HISTORY={} '{}' --node '{}' --trace '{}' -- '{}' run {} --device '{}'", history,
                    ZOR_EMULATE_COMMAND, node, trace, ZOR_COMMAND, sample_arguments("graph"), node),
        dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    // The device's requests: the instants on its "requests" track.
    const auto written = nlohmann::json::parse(slurp(trace));
    const testing::TraceCheck check = testing::check_trace(written);
    const long long requests_track = track(check, *check.process("device"), "requests");
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& event : written.at("traceEvents")) {
      if (event.at("ph") == "i" && event.at("tid") == requests_track) requests.push_back(event);
    }
    return requests;
  };
  // A million is more than this run makes, so nothing is dropped and this list is the reference
  // for the short one.
  const auto full = trace_kept("1000000", full_trace);
  const auto kept = trace_kept("3", short_trace);
  ASSERT_GT(full.size(), 4u);
  // Three kept accesses and, before them, the event that counts the dropped ones.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_NE(full.front().at("name"), kept.front().at("name"));
  // With 100 accesses in the full trace and 3 kept, the event must say "dropped 97 events".
  EXPECT_EQ(kept.front().at("name"), fmt::format("dropped {} events", full.size() - 3));
  // Entry 0 is the count, so entries 1 to 3 match the last three of the full list. With 100
  // accesses, kept[1] is full[97] and kept[3] is full[99].
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].at("name"), full[full.size() - 4 + i].at("name"));
  }
}

// The devices of a run on several, in the order given, from their lines of the summary.
std::vector<std::string> summary_devices(const std::string& out) {
  // A line reads "/dev/zor0 (emulated): 64 tiles ..." or, for a real node, "/dev/zor0: ...".
  // Everything before the first colon is taken and the suffix cut off, which leaves "/dev/zor0". A
  // node whose path holds a colon would be cut short.
  std::vector<std::string> devices;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("total: ")) continue;
    std::string device = line.substr(0, line.find(':'));
    if (device.ends_with(" (emulated)")) device.resize(device.size() - std::string_view(" (emulated)").size());
    devices.push_back(device);
  }
  return devices;
}

// Two and three in-process emulated devices at once: each has its line, its
// output file named after it, its emulated device's clean report and its own
// process in the trace, with every span of a run on one device in its place.
TEST_F(RunCommand, RunsTheJobOnSeveralEmulatedDevicesAtOnce) {
  for (const int devices : {2, 3}) {
    SCOPED_TRACE(devices);
    // Each number of devices has an output directory of its own; otherwise the listing below would
    // mix the files of both runs. The trace file is reused, since it is read before the next run.
    const std::string outputs = path(fmt::format("outputs{}", devices)), trace_file = path("devices.json");
    // With several devices --output names a directory, which the run creates; each device's file
    // in it has the last part of its node's path as its name. The one --expected file is compared
    // with every device's output.
    const CommandResult run =
        zor(fmt::format("run {} --emulate-devices {} --output '{}' --expected '{}' --trace '{}'",
                        sample_arguments("graph"), devices, outputs, path("graph.expected"), trace_file));
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> nodes, files;
    for (int device = 0; device < devices; ++device) {
      const std::string node = fmt::format("/dev/zor{}", device);
      nodes.push_back(node);
      files.push_back(fmt::format("zor{}", device));
      // The emulated devices are named /dev/zor0, /dev/zor1 and so on, without nodes of those
      // names being needed on the machine.
      EXPECT_NE(run.out.find(fmt::format("{} (emulated): 64 tiles in 1 batch, ", node)), std::string::npos) << run.out;
      EXPECT_EQ(slurp(fs::path(outputs) / files.back()), slurp(path("graph.expected")));
      EXPECT_NE(run.err.find(fmt::format("zor: emulated device {} after clean-up: no buffer index attached, "
                                         "exchange-buffer registers restored, host buffers unmapped, node closed\n",
                                         node)),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(fmt::format("zor: emulated device {}: no protocol violations\n", node)), std::string::npos)
          << run.err;
    }
    EXPECT_EQ(summary_devices(run.out), nodes);
    // The leading newline in the pattern makes sure that the total is a line of its own after the
    // devices' lines.
    EXPECT_NE(run.out.find(fmt::format("\ntotal: {0} devices, {0} succeeded, 0 failed, ", devices)), std::string::npos)
        << run.out;
    // One line a device and one for the total, so any further line on standard output fails here.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), devices + 1) << run.out;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(outputs)) written.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, while `files` was filled in ascending order.
    // Comparing the whole list also catches files that should not be there.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, files);

    const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(trace_file)));
    EXPECT_EQ(check.faults, std::vector<std::string>{});
    // One process a device and none besides, so the work shared by the devices has no process of
    // its own.
    EXPECT_EQ(check.processes.size(), static_cast<std::size_t>(devices));
    for (const std::string& node : nodes) {
      SCOPED_TRACE(node);
      const auto process = check.process(fmt::format("zor run {} on {}", writers::SAMPLE_PACKAGE, node));
      ASSERT_TRUE(process.has_value());
      EXPECT_NE(track(check, *process, "registers"), -1);
      EXPECT_NE(track(check, *process, "requests"), -1);
      // The same table as for a run on one device: running beside others may change the times but
      // not the steps or their nesting.
      EXPECT_EQ(drawn_spans(check, *process, track(check, *process, "steps")), run_spans("graph", 2));
    }
  }
}

// --json on several devices: a list of one object per device, each saying
// whether it succeeded; a mismatch fails every device it happens on, each named.
TEST_F(RunCommand, SeveralDevicesGiveAJsonListAndEachMismatchNamesItsDevice) {
  std::string altered_bytes = slurp(path("graph.expected"));
  altered_bytes[5] = static_cast<char>(altered_bytes[5] ^ 0x40);
  const std::string altered = path("altered.expected");
  std::ofstream(altered, std::ios::binary) << altered_bytes;
  struct Case {
    std::string expected;
    int status;
    bool ok;
  };
  // The same run twice, with a matching and with an altered file. `ok` is the expected value both
  // for the device as a whole and for its comparison.
  for (const Case& c : {Case{path("graph.expected"), 0, true}, Case{altered, 1, false}}) {
    SCOPED_TRACE(c.expected);
    const CommandResult run =
        zor(fmt::format("run {} --emulate-devices 2 --json --expected '{}'", sample_arguments("graph"), c.expected));
    EXPECT_EQ(run.status, c.status) << run.err;
    // All of standard output must parse as one document, even when the run fails with status 1.
    const auto list = nlohmann::json::parse(run.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    for (std::size_t device = 0; device < 2; ++device) {
      const std::string node = fmt::format("/dev/zor{}", device);
      const auto& summary = list[device];
      EXPECT_EQ(summary.at("device"), node);
      EXPECT_EQ(summary.at("emulated"), true);
      EXPECT_EQ(summary.at("ok"), c.ok);
      EXPECT_EQ(summary.at("tiles"), 64);
      // The altered file has the length of the true output, so this size is right for both cases.
      EXPECT_EQ(summary.at("bytes").at("output"), altered_bytes.size());
      EXPECT_EQ(summary.at("expected").at("equal"), c.ok);
      // Used in the failing case only. The JSON holds this text without a device, since the object
      // names it already; the line on standard error puts the node in front.
      const std::string mismatch =
          fmt::format("output differs from {}: {} bytes produced, {} expected, first difference at offset 5", altered,
                      altered_bytes.size(), altered_bytes.size());
      if (c.ok) {
        EXPECT_FALSE(summary.contains("error"));
      } else {
        EXPECT_EQ(summary.at("expected").at("first_difference"), 5);
        EXPECT_EQ(summary.at("error"), mismatch);
        EXPECT_NE(run.err.find(fmt::format("zor: {}: {}\n", node, mismatch)), std::string::npos) << run.err;
      }
    }
  }
}

// Which devices a run is on: every --device, else ZOR_DEVICES (empty items
// skipped), else ZOR_DEVICE, else /dev/zor0; --emulate takes the first of the
// defaults. The missing nodes fail at bring-up, each named in its line.
TEST_F(RunCommand, TheDevicesComeFromTheOptionsThenZorDevicesThenZorDevice) {
  const std::string d = dir_.string();
  struct Case {
    std::string environment;
    std::string options;
    std::vector<std::string> devices;
  };
  // The rows go through the order of precedence. An empty ZOR_DEVICES counts as not set, and
  // --emulate takes the first entry of a list. The --device rows list zor9 before zor8 to show
  // that the given order is kept and not sorted.
  const std::vector<Case> cases = {
      {"", "--emulate", {"/dev/zor0"}},
      {fmt::format("ZOR_DEVICE={}/zor7", d), "--emulate", {d + "/zor7"}},
      {fmt::format("ZOR_DEVICES= ZOR_DEVICE={}/zor7", d), "--emulate", {d + "/zor7"}},
      {fmt::format("ZOR_DEVICES={0}/zor5,{0}/zor6 ZOR_DEVICE={0}/zor7", d), "--emulate", {d + "/zor5"}},
      {fmt::format("ZOR_DEVICES={0}/zor5,{0}/zor6 ZOR_DEVICE={0}/zor7", d), "", {d + "/zor5", d + "/zor6"}},
      {fmt::format("ZOR_DEVICES=,{0}/zor5,,{0}/zor6,", d), "", {d + "/zor5", d + "/zor6"}},
      {fmt::format("ZOR_DEVICES={0}/zor5,{0}/zor6", d),
       fmt::format("--device {0}/zor9 --device {0}/zor8", d),
       {d + "/zor9", d + "/zor8"}},
      {"",
       fmt::format("--device {0}/zor9 --device {0}/zor8 --device {0}/zor5", d),
       {d + "/zor9", d + "/zor8", d + "/zor5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment + " " + c.options);
    // Both variables are removed first, since values inherited from the shell that runs the tests
    // would otherwise decide which devices are used.
    const CommandResult run =
        testing::run_command(fmt::format("env -u ZOR_DEVICES -u ZOR_DEVICE {} '{}' run {} {}", c.environment,
                                         ZOR_COMMAND, sample_arguments("graph"), c.options),
                             dir_);
    // The rows with one device all use --emulate, so they succeed and only the name needs
    // checking. The rows with several use real paths that do not exist, so each device fails, but
    // its line still shows that it was chosen.
    if (c.devices.size() == 1) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.out.starts_with(c.devices.front() + " (emulated): 64 tiles")) << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(summary_devices(run.out), c.devices) << run.out;
    for (const std::string& device : c.devices) {
      EXPECT_NE(run.out.find(device + ": failed: bring-up: open ZOR device: No such file or directory"),
                std::string::npos)
          << run.out;
      EXPECT_NE(run.err.find(fmt::format("zor: {}: bring-up: open ZOR device: ", device)), std::string::npos)
          << run.err;
    }
    // When every device fails the total is still printed, and it counts them all as failed.
    EXPECT_NE(run.out.find(fmt::format("total: {0} devices, 0 succeeded, {0} failed, ", c.devices.size())),
              std::string::npos)
        << run.out;
  }
  // The same device twice is refused before anything is read, wherever it was named.
  const CommandResult twice = testing::run_command(
      fmt::format("env ZOR_DEVICES={0}/zor5,{0}/zor5 '{1}' run {2}", d, ZOR_COMMAND, sample_arguments("graph")), dir_);
  // The message begins with ZOR_DEVICES, the place the names came from, so the user knows what to
  // correct; the same fault in options is reported under the option.
  EXPECT_EQ(twice.status, 2);
  EXPECT_TRUE(twice.err.starts_with(fmt::format("zor: ZOR_DEVICES: {}/zor5 is given twice\nusage: zor run", d)))
      << twice.err;
}

// One device that is not there beside one that zor-emulate serves: the good
// one runs to the end and writes its output; the run fails naming the other.
TEST_F(RunCommand, UnderZorEmulateADeviceThatFailsAmongGoodOnesIsNamed) {
  // The folder `gone` is not there, so opening the second device fails at once, while the first is
  // served by zor-emulate.
  const std::string node = path("zor0"), missing = path("gone/zor9"), outputs = path("outputs");
  const CommandResult run = testing::run_command(
      fmt::format("'{}' --node '{}' -- '{}' run {} --device '{}' --device '{}' --output '{}' --expected '{}'",
                  ZOR_EMULATE_COMMAND, node, ZOR_COMMAND, sample_arguments("graph"), node, missing, outputs,
                  path("graph.expected")),
      dir_);
  // One failed device is enough for exit status 1, although the other one did its work.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(summary_devices(run.out), (std::vector<std::string>{node, missing})) << run.out;
  EXPECT_NE(run.out.find(node + ": 64 tiles in 1 batch, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", as expected; "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(missing + ": failed: bring-up: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("total: 2 devices, 1 succeeded, 1 failed, "), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(fmt::format("zor: {}: bring-up: open ZOR device: No such file or directory", missing)),
            std::string::npos)
      << run.err;
  // No error line may name the good device. The report of zor-emulate does not match this search,
  // because it begins with "zor-emulate: ".
  EXPECT_EQ(run.err.find(fmt::format("zor: {}: ", node)), std::string::npos) << run.err;
  EXPECT_EQ(slurp(fs::path(outputs) / "zor0"), slurp(path("graph.expected")));
  // The device that failed leaves no file, not even an empty one, which could be taken for its
  // output.
  EXPECT_FALSE(fs::exists(fs::path(outputs) / "zor9"));
}

// Two nodes that zor-emulate serves, a device each: the job runs on both at
// once, each device checks its side, and the host's trace (a process per
// device) merges with the devices' (a process per node) into one timeline.
TEST_F(RunCommand, UnderZorEmulateTwoNodesRunTheJobAtOnceAndTheirTracesMerge) {
  const std::vector<std::string> nodes = {path("zor0"), path("zor1")};
  const std::string outputs = path("outputs"), host_trace = path("host.json"), device_trace = path("device.json"),
                    merged = path("merged.json");
  // Each --node before `--` makes a device, and each --device after it uses one. They are given in
  // the same order, which is also the order expected in the summary.
  const CommandResult run = testing::run_command(
      fmt::format("'{}' --node '{}' --node '{}' --trace '{}' -- '{}' run {} --device '{}' --device '{}' --output '{}' "
                  "--expected '{}' --trace '{}'",
                  ZOR_EMULATE_COMMAND, nodes[0], nodes[1], device_trace, ZOR_COMMAND, sample_arguments("stream"),
                  nodes[0], nodes[1], outputs, path("stream.expected"), host_trace),
      dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(summary_devices(run.out), nodes) << run.out;
  EXPECT_NE(run.out.find("total: 2 devices, 2 succeeded, 0 failed, "), std::string::npos) << run.out;
  for (const std::string& node : nodes) {
    EXPECT_NE(run.out.find(node + ": 64 tiles in 1 batch, "), std::string::npos) << run.out;
    EXPECT_EQ(slurp(fs::path(outputs) / fs::path(node).filename()), slurp(path("stream.expected")));
    EXPECT_NE(run.err.find(fmt::format("zor-emulate: {}: no protocol violations", node)), std::string::npos) << run.err;
  }
  // No thread id belongs to two processes: of the host's file (a process per
  // device), of the devices' (a process per node), or of the merged one (where
  // check_trace looks at it too).
  for (const std::string& trace : {host_trace, device_trace}) {
    SCOPED_TRACE(trace);
    // A viewer may tell tracks apart by thread id alone, so an id used by two processes would put
    // their spans on one track.
    EXPECT_EQ(testing::shared_thread_ids(nlohmann::json::parse(slurp(trace))), std::vector<std::string>{});
  }
  const CommandResult merge = zor(fmt::format("trace merge '{}' '{}' -o '{}'", host_trace, device_trace, merged));
  ASSERT_EQ(merge.status, 0) << merge.err;
  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(merged)));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  // Two processes from the host's file and two from the devices': the merge must keep those of
  // equal kind apart.
  EXPECT_EQ(check.processes.size(), 4u);
  // Every track keeps its name: three of each host process, two of each device.
  std::map<std::string, int> track_names;
  for (const auto& [thread, name] : check.threads) ++track_names[name];
  // "requests" is counted four times because both the host and the device have a track of that
  // name. A track that lost its name or was folded into another in the merge would change these
  // counts.
  EXPECT_EQ(track_names,
            (std::map<std::string, int>{{"steps", 2}, {"registers", 2}, {"requests", 4}, {"activity", 2}}));
  for (const std::string& node : nodes) {
    SCOPED_TRACE(node);
    const auto host = check.process(fmt::format("zor run {} on {}", writers::SAMPLE_PACKAGE, node));
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(drawn_spans(check, *host, track(check, *host, "steps")), run_spans("stream", 9));
    const auto device = check.process("device " + node);
    ASSERT_TRUE(device.has_value());
    // Four steps for the load and start, and one for each of the stream call's nine phases.
    EXPECT_EQ(drawn_spans(check, *device, track(check, *device, "activity")).size(), 4u + 9u);
  }
  // Each device's hand-overs join the host's process of that device to the device's own.
  std::multiset<std::string> flows;
  const auto document = nlohmann::json::parse(slurp(merged));
  for (const auto& event : document.at("traceEvents")) {
    // A multiset, not a list: the two devices work at the same time, so their flows may
    // interleave, and the order in the file is not fixed.
    if (event.at("ph") == "f") flows.insert(event.at("id"));
  }
  // The id begins with the device's name, which keeps hand-over 0 of one device apart from
  // hand-over 0 of the other.
  for (const std::string device : {"zor0", "zor1"}) {
    for (int load = 0; load < 2; ++load) EXPECT_EQ(flows.count(fmt::format("{} load hand-over {}", device, load)), 1u);
    for (int phase = 0; phase < 9; ++phase) {
      EXPECT_EQ(flows.count(fmt::format("{} phase hand-over {}", device, phase)), 1u);
    }
  }
  // Each device has 2 load and 9 phase hand-overs, and 2 x 11 = 22, so no flow exists beyond those
  // looked up above.
  EXPECT_EQ(flows.size(), 22u);
}

// Runs zor with its standard error on a pipe; once `cue` shows there, sends
// `signal`, and `second` (if not 0) right after it.
CommandResult run_and_signal(const std::vector<std::string>& arguments, const std::string& cue, int signal,
                             int second = 0) {
  // The command is started here and not by run_command, because the test needs its process id and
  // has to read its output while it is still running.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {-1, "", "pipe"};
  // There is no shell in between, so `child` is the zor process itself and the signals sent to it
  // reach the right program.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::setenv("ZOR_EMULATE_STALL_FROM", "0", 1);  // the device never takes batch 0: the load waits
    // execv wants a list of char* that ends with a null pointer, with the program's name first.
    // The pointers lead into `arguments`, which stays alive until the process image is replaced.
    std::vector<char*> argv{const_cast<char*>(ZOR_COMMAND)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(ZOR_COMMAND, argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  // The text is gathered and searched as a whole, because the cue may be split between two reads.
  std::string err;
  // The cue stays in the gathered text, so without this flag each further read would send the
  // signals again.
  bool signalled = false;
  char chunk[4096];
  // Reading goes on after the signal until the pipe closes, which collects the clean-up report
  // too. The parent has closed its own writing end before this; with that end open the loop would
  // never see the end of the data.
  for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
    err.append(chunk, static_cast<std::size_t>(got));
    if (!signalled && err.find(cue) != std::string::npos) {
      ::kill(child, signal);
      // Sent without waiting in between, so the second signal finds the run still busy with the
      // first.
      if (second != 0) ::kill(child, second);
      signalled = true;
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Standard output is not captured, so `out` is empty. A status of -1 means that the process did
  // not exit by itself, for instance because a signal's default action ended it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", err};
}

TEST_F(RunCommand, ASignalDuringALoadCleansUpAndExitsWithTheSignalsStatus) {
  // The status is 128 plus the signal's number: 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for
  // SIGTERM. The process exits with it by itself, else run_and_signal would give -1.
  for (const auto& [signal, status] : std::map<int, int>{{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    std::vector<std::string> arguments = verbose_sample_run({"--emulate"});
    const auto started = std::chrono::steady_clock::now();
    // This log line comes when the batch is handed over. The device is stalled, so the load is
    // then waiting, and the signal arrives in the middle of that wait.
    const CommandResult run = run_and_signal(arguments, "submitting application tile batch", signal);
    EXPECT_EQ(run.status, status) << run.err;
    // It stopped at its next poll, not at the end of the batch's 10-second time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The report is made by the emulated device from its own state after the run, so it shows what
    // the clean-up did, not just that it was called.
    EXPECT_NE(run.err.find("zor: emulated device after clean-up: no buffer index attached, exchange-buffer registers "
                           "restored, host buffers unmapped, node closed\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("zor: emulated device: no protocol violations"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("host exchange session"), std::string::npos) << run.err;  // stopped before the session
  }
}

// Ctrl-C stops every device: each one's clean-up runs, and the trace, a
// process per device, is a whole document with every span closed.
TEST_F(RunCommand, ASignalStopsEveryDeviceWithItsCleanUp) {
  for (const auto& [signal, status] : std::map<int, int>{{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    const std::string trace_file = path("stopped.json");
    // The cue comes from whichever of the three devices gets to its load first, so the others may
    // be at an earlier step when the signal arrives; each of them must still clean up.
    std::vector<std::string> arguments = verbose_sample_run({"--emulate-devices", "3", "--trace", trace_file});
    const auto started = std::chrono::steady_clock::now();
    const CommandResult run = run_and_signal(arguments, "submitting application tile batch", signal);
    EXPECT_EQ(run.status, status) << run.err;
    // The bound is for all three together: they have to stop side by side and none may sit out its
    // batch time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (int device = 0; device < 3; ++device) {
      EXPECT_NE(run.err.find(fmt::format("zor: emulated device /dev/zor{} after clean-up: no buffer index attached, "
                                         "exchange-buffer registers restored, host buffers unmapped, node closed\n",
                                         device)),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(fmt::format("zor: emulated device /dev/zor{}: no protocol violations", device)),
                std::string::npos)
          << run.err;
    }
    EXPECT_EQ(run.err.find("host exchange session"), std::string::npos) << run.err;
    const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(trace_file)));
    // A span left open by the interruption would be listed as a fault, so an empty list shows that
    // each was closed.
    EXPECT_EQ(check.faults, std::vector<std::string>{});
    for (int device = 0; device < 3; ++device) {
      const auto process = check.process(fmt::format("zor run {} on /dev/zor{}", writers::SAMPLE_PACKAGE, device));
      ASSERT_TRUE(process.has_value()) << device;
      // Each device needs its own "clean-up" span; one clean-up for the whole run would not
      // satisfy this.
      EXPECT_NE(check.first_span(*process, track(check, *process, "steps"), "clean-up"), nullptr) << device;
    }
  }
}

// A second signal ends the run at once, with the devices' work still under
// way: the trace is still a whole document, every device's spans closed.
TEST_F(RunCommand, ASecondSignalQuitsAtOnceAndLeavesTheTraceWhole) {
  const std::string trace_file = path("quit.json");
  const std::vector<std::string> arguments = verbose_sample_run({"--emulate-devices", "3", "--trace", trace_file});
  // Two different signals, since a second of the same kind may merge with the first while it is pending.
  const CommandResult run = run_and_signal(arguments, "submitting application tile batch", SIGINT, SIGTERM);
  // Either signal may be the one that decides the status, depending on how the two are delivered,
  // so both values are accepted.
  EXPECT_TRUE(run.status == 130 || run.status == 143) << run.status << "\n" << run.err;
  EXPECT_EQ(run.err.find("after clean-up\n"), std::string::npos) << run.err;
  // With exceptions off, a file that is cut short gives a discarded value instead of ending the
  // test inside the parser.
  const testing::TraceCheck check =
      testing::check_trace(nlohmann::json::parse(slurp(trace_file), nullptr, /*allow_exceptions=*/false));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  EXPECT_EQ(check.processes.size(), 3u);
  for (int device = 0; device < 3; ++device) {
    const auto process = check.process(fmt::format("zor run {} on /dev/zor{}", writers::SAMPLE_PACKAGE, device));
    ASSERT_TRUE(process.has_value()) << device;
    // The bring-up is looked for here, and not the clean-up: the run ends while work is still
    // going on, so a device has begun its steps but need not have reached the last one.
    EXPECT_NE(check.first_span(*process, track(check, *process, "steps"), "bring-up"), nullptr) << device;
  }
}

// The names in the run's folder but the captured output: what a run left behind.
std::set<std::string> left_in(const fs::path& folder) {
  // A set, so a listing from before a run can be compared with one from after it whatever the
  // order of the directory. The captured streams are left out because running a command creates
  // them.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "stdout" && name != "stderr") names.insert(name);
  }
  return names;
}

// Mistakes refused before any device is touched: usage errors (exit 2, the
// usage after the message) and a job the package or the file system cannot
// take (exit 1), each with its exact message, and no file left behind.
TEST_F(RunCommand, MistakesAreRefusedBeforeTheDeviceWithAMessageThatSaysWhatToDo) {
  const std::string package = path(writers::SAMPLE_PACKAGE), input = path("graph.input"), other = path("stream.input");
  const std::string files = fmt::format("'{}' --bootloader '{}' --config '{}'", package,
                                        path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION));
  // The sizes are read from the files, so the expected messages stay right if the sample set
  // changes.
  const std::size_t graph_bytes = slurp(input).size(), stream_bytes = slurp(other).size();
  struct Case {
    std::string environment;
    std::string options;
    std::string message;  // the first line of standard error
    int status;
  };
  // Some rows leave out --input on purpose: their mistake must be found before the missing input
  // is. The row with spaces around the names shows that items of ZOR_DEVICES are trimmed before
  // duplicates are looked for. Two uses of `-` count as one file, like two uses of o.bin.
  const std::vector<Case> cases = {
      {"", fmt::format("--emulate-devices 3 --input '{}' --output -", input),
       "zor: --output: with several devices, --output names a directory, not standard output", 2},
      {"", "--device /x/zor0 --device /y/zor1 --output -",
       "zor: --output: with several devices, --output names a directory, not standard output", 2},
      {"", "--device ''", "zor: --device: an empty path names no device (a node such as /dev/zor0)", 2},
      {"ZOR_DEVICES=' /x/zor5 , /x/zor5 '", "", "zor: ZOR_DEVICES: /x/zor5 is given twice", 2},
      {"", fmt::format("--emulate --input '{}' --output o.bin --trace o.bin", input),
       "zor: --trace: o.bin is also the file of --output", 2},
      {"", fmt::format("--emulate --input '{}' --output - --trace -", input),
       "zor: --trace: - is also the file of --output", 2},
      {"", fmt::format("--emulate --input '{}' --output nodir/o.bin", input),
       "zor: nodir/o.bin: No such file or directory", 1},
      {"", fmt::format("--emulate --input '{}' --output '{}'", input, dir_.string()),
       fmt::format("zor: {}: Is a directory", dir_.string()), 1},
      {"", fmt::format("--emulate --input '{}' --trace nodir/t.json", input),
       "zor: nodir/t.json: No such file or directory", 1},
      {"", "--emulate --call nosuch",
       fmt::format("zor: {}: no host call \"nosuch\"; its calls: graph, stream", package), 1},
      {"", fmt::format("--emulate --call graph --input '{}'", other),
       fmt::format("zor: {}: {} bytes, but call graph takes {} bytes of input", other, stream_bytes, graph_bytes), 1},
      {"", "--emulate --call graph",
       fmt::format("zor: call graph takes {} bytes of input, and no --input was given", graph_bytes), 1},
  };
  // Taken once, before the loop: no row may leave anything, so the same listing holds after each
  // of them.
  const std::set<std::string> before = left_in(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment + " " + c.options);
    const CommandResult run = testing::run_command(
        fmt::format("env -u ZOR_DEVICES -u ZOR_DEVICE {} '{}' run {} {}", c.environment, ZOR_COMMAND, files, c.options),
        dir_);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Only the first line is compared, since a usage error goes on with the usage text. For errors
    // with status 1 the check below covers the whole stream.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message) << run.err;
    if (c.status == 2) {
      EXPECT_NE(run.err.find("\nusage: zor run [OPTIONS] PACKAGE"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.message + "\n");  // no device was made, so none reports
    }
    EXPECT_EQ(run.out, "");
    // Covers the outputs named in the rows as well as temporary files made on the way to them.
    EXPECT_EQ(left_in(dir_), before);
  }
}

// A signal while the run is still making its devices, before any is touched:
// no default action ends the process, the run stops there with the signal's
// status, and the trace is a whole document.
TEST_F(RunCommand, ASignalBeforeAnyDeviceIsTouchedStopsTheRunWithItsTraceWhole) {
  const std::string trace_file = path("early.json");
  // Eight devices take longer to make than one, which leaves more time for the signal to arrive
  // while they are being made.
  const std::string arguments =
      fmt::format("run {} --emulate-devices 8 --trace '{}' -q", sample_arguments("graph"), trace_file);
  const pid_t child = ::fork();
  if (child == 0) {
    // With `exec` the command takes the shell's place and keeps its process id. Otherwise the
    // signal below would go to the shell, and waitpid would give the shell's status.
    const std::string line = fmt::format("exec '{}' {} 2>'{}'", ZOR_COMMAND, arguments, path("stderr"));
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The trace is the first thing the run makes; the devices come after it.
  const auto appeared = [&] {
    // While it is being written the trace has a temporary name that starts with a dot; the final
    // name is checked too, in case the run is already over. Either one shows that the run has
    // started.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with(".early.json")) return true;
    }
    return fs::exists(trace_file);
  };
  // A limit on the polling, so that a command that never makes its trace cannot hang the test. The
  // signal is sent in that case too, and the checks below then report what happened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!appeared() && std::chrono::steady_clock::now() < deadline) ::usleep(200);
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string err = slurp(path("stderr"));
  // A process ended by the signal's default action fails here, and the message names the signal.
  // WTERMSIG has a meaning in just that case, and the text is built only on failure.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 130) << err;
  EXPECT_NE(err.find("zor: interrupted"), std::string::npos) << err;
  // A broken file gives a discarded value, which the next line reports along with the file's text.
  const auto document = nlohmann::json::parse(slurp(trace_file), nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(document.is_discarded()) << slurp(trace_file);
  EXPECT_EQ(testing::check_trace(document).faults, std::vector<std::string>{});
  EXPECT_EQ(left_in(dir_).count(".early.json"), 0u);
  // Wider than the check above: no hidden file of any name may remain, whether it belongs to the
  // trace or to something else the run was writing.
  for (const std::string& name : left_in(dir_)) EXPECT_FALSE(name.starts_with(".")) << name;
}

// A file cut short (here by the file-size limit) is no file at all: every
// command that writes one fails naming it, leaves no part of it behind and
// the file it would have replaced as it was.
TEST_F(RunCommand, AWriteCutShortLeavesNoPartOfTheFileAndTheOldOneWhole) {
  // The graph and stream files are joined by a second set, made with a size of 1 MiB, so that the
  // result of its call is far larger than the limit allows.
  const fs::path big = dir_ / "big";
  writers::write_sample_set(big, writers::make_call_set(std::size_t{1} << 20));
  const std::string big_run =
      fmt::format("run '{}' --bootloader '{}' --config '{}' --emulate --call call --input '{}'",
                  (big / writers::SAMPLE_PACKAGE).string(), (big / writers::SAMPLE_BOOTLOADER).string(),
                  (big / writers::SAMPLE_CONFIGURATION).string(), (big / "call.input").string());
  // Traces to merge, written without a limit.
  ASSERT_EQ(zor(fmt::format("run {} --emulate --trace '{}'", sample_arguments("graph"), path("whole.json"))).status, 0);
  struct Case {
    std::string arguments;
    std::string file;
    std::string message;  // the last line of standard error
  };
  // Each row is a different command that writes a file. The tile-image row has no "zor: " in its
  // message, which is how the package commands report errors.
  const std::vector<Case> cases = {
      {big_run + " --output out.bin", "out.bin", "zor: out.bin: File too large"},
      {fmt::format("run {} --emulate --trace t.json", sample_arguments("graph")), "t.json",
       "zor: t.json: File too large"},
      {fmt::format("trace merge '{0}' '{0}' -o merged.json", path("whole.json")), "merged.json",
       "zor: merged.json: File too large"},
      {fmt::format("package tile-image '{}' 1 -o tile.bin", path(writers::SAMPLE_PACKAGE)), "tile.bin",
       "tile.bin: File too large"},
      {"sample .", "sample.zpkg", "zor: ./sample.zpkg: File too large"},  // last: the others read the sample set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // First without an old file, then with one. The sample row is an exception: its package is
    // there from SetUp, so its first pass already replaces a file.
    for (const bool existed : {false, true}) {
      if (existed) std::ofstream(path(c.file)) << "the old file";
      // Taken after the old file is put in place, so that file belongs to what must still be there
      // afterwards.
      const std::set<std::string> before = left_in(dir_);
      // The limit is set in the shell that starts the command and ends with it, so the test's own
      // writes are not limited. Going over it raises SIGXFSZ, which by default ends a process;
      // status 1 and "File too large" show that the command got the failed write as an error
      // instead.
      const CommandResult run =
          testing::run_command(fmt::format("ulimit -f 1; '{}' {}", ZOR_COMMAND, c.arguments), dir_);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_TRUE(run.err.ends_with(c.message + "\n")) << run.err;
      EXPECT_EQ(left_in(dir_), before);
      if (existed) {
        // The old content is intact, so the command cannot have opened the target for writing and
        // truncated it before the new content was complete.
        EXPECT_EQ(slurp(path(c.file)), "the old file");
      }
      // Clears the way for the next pass. After a refused write with no old file there is nothing
      // to remove, which fs::remove does not treat as an error.
      fs::remove(path(c.file));
    }
  }
}

// --json on one device says whether the run succeeded and, when not, why,
// as it does beside other devices; the error line still goes to stderr.
TEST_F(RunCommand, AJsonSummaryOfOneDeviceSaysWhetherItSucceededAndWhy) {
  std::string altered_bytes = slurp(path("graph.expected"));
  altered_bytes[5] = static_cast<char>(altered_bytes[5] ^ 0x40);
  const std::string altered = path("altered.expected");
  std::ofstream(altered, std::ios::binary) << altered_bytes;
  // The same text is expected in the JSON and on standard error, so it is built once here from the
  // altered file's name and size.
  const std::string mismatch =
      fmt::format("output differs from {}: {} bytes produced, {} expected, first difference at offset 5", altered,
                  altered_bytes.size(), altered_bytes.size());
  const std::string absent = "bring-up: open ZOR device: No such file or directory (os error 2)";
  struct Case {
    std::string options;
    int status;
    // Empty means that the run must succeed; this one field decides the expected "ok", whether
    // "error" exists and what it says.
    std::optional<std::string> error;
  };
  for (const Case& c :
       {Case{"--emulate", 0, std::nullopt}, Case{fmt::format("--emulate --expected '{}'", altered), 1, mismatch},
        Case{fmt::format("--device '{}'", path("gone/zor0")), 1, absent}}) {
    SCOPED_TRACE(c.options);
    const CommandResult run = zor(fmt::format("run {} --json {}", sample_arguments("graph"), c.options));
    EXPECT_EQ(run.status, c.status) << run.err;
    // One object, not a list, for a run on one device. Standard output holds nothing else, even
    // for the device that could not be opened.
    const auto summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary.at("ok"), !c.error);
    if (c.error) {
      EXPECT_EQ(summary.at("error"), *c.error);
      // With one device the line does not name it: the reason follows "zor: " directly, whereas
      // runs on several devices put the node in between.
      EXPECT_NE(run.err.find("zor: " + *c.error + "\n"), std::string::npos) << run.err;
    } else {
      EXPECT_FALSE(summary.contains("error"));
    }
  }
}

// `--input -` or `--expected -` reads standard input, one of them at a time.
TEST_F(RunCommand, StandardInputGivesTheInputOrTheExpectedOutput) {
  const std::string files =
      fmt::format("'{}' --bootloader '{}' --config '{}' --emulate --call graph", path(writers::SAMPLE_PACKAGE),
                  path(writers::SAMPLE_BOOTLOADER), path(writers::SAMPLE_CONFIGURATION));
  // The shell connects the file to standard input. The run succeeds only if the bytes arrive
  // unchanged, because the result is compared with the expected file.
  const CommandResult input =
      testing::run_command(fmt::format("'{}' run {} --input - --expected '{}' < '{}'", ZOR_COMMAND, files,
                                       path("graph.expected"), path("graph.input")),
                           dir_);
  EXPECT_EQ(input.status, 0) << input.err;
  EXPECT_NE(input.out.find(", as expected"), std::string::npos) << input.out;
  // The same check the other way round: here the expected bytes come through standard input and
  // the input from its file.
  const CommandResult expected =
      testing::run_command(fmt::format("'{}' run {} --input '{}' --expected - < '{}'", ZOR_COMMAND, files,
                                       path("graph.input"), path("graph.expected")),
                           dir_);
  EXPECT_EQ(expected.status, 0) << expected.err;
  EXPECT_NE(expected.out.find(", as expected"), std::string::npos) << expected.out;
  // The two cannot share one stream, since the first to read it would leave nothing for the
  // second. /dev/null ends at once, so the test would not wait for input even if the command did
  // try to read.
  const CommandResult both = zor(fmt::format("run {} --input - --expected - < /dev/null", files));
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(
      both.err.starts_with("zor: --expected: standard input is already --input's; give one of them a "
                           "file\nusage: zor run"))
      << both.err;
}

TEST_F(RunCommand, DeviceInitBringsTheDeviceUpOnly) {
  // Bringing a device up needs the configuration alone: no package, bootloader or input is given.
  // No device is named either, so the default name /dev/zor0 appears in the message.
  const CommandResult run =
      zor(fmt::format("device init --emulate --config '{}'", path(writers::SAMPLE_CONFIGURATION)));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("/dev/zor0: brought up in "), std::string::npos) << run.out;

  // The package is a readable file but not a configuration, so the error is about its data and not
  // about opening it, and it is reported under the bring-up step.
  const CommandResult bad = zor(fmt::format("device init --emulate --config '{}'", path(writers::SAMPLE_PACKAGE)));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("zor: bring-up: invalid device data: "), std::string::npos) << bad.err;

  // Here the configuration is good and the node is missing. The failure belongs to the bring-up
  // too, so both kinds of error start alike and exit with 1.
  const CommandResult absent =
      zor(fmt::format("device init --device /nonexistent/zor0 --config '{}'", path(writers::SAMPLE_CONFIGURATION)));
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("zor: bring-up: "), std::string::npos) << absent.err;
}

}  // namespace
}  // namespace zor::tools
