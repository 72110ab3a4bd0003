// A long run in one process: the sample loaded, its prepared call run many
// times through one session, then sessions opened and closed and the sample
// loaded again and again. Resident memory (all of it, and what the process
// allocated) and open descriptors are read after a warm-up that did a tenth of
// each (at least ten sessions and loads, and twice the emulated device's call
// records in calls, in-process as many as fill its access log) and again at
// the end: the growth of the allocated memory per call after the warm-up is
// the figure, against a floor of zero.
//
// The emulated device keeps a bounded history of what it saw, which holds its
// limit's worth of memory once full and no more (emulator/README.md), so the
// measure starts from full histories: in-process the access log keeps its
// default limit, which the warm-up's calls fill, and the other records keep
// limits the warm-up's sessions and loads cross (a full one at its default
// limit is larger, not growing); the run fails if the warm-up left one unfilled.
// Under zor-emulate only the access log's limit can be set
// (ZOR_EMULATE_HISTORY, which scripts/bench sets below the warm-up's accesses).
//
//   zor_soak_benchmark [--calls N] [--warm-up N] [--sessions N] [--loads N]
//                      [--warm-up-sessions N] [--warm-up-loads N]
//       in-process, on the emulated device (default 1,000,000 calls)
//   zor-emulate --node NODE -- zor_soak_benchmark --device NODE [--calls N] ...
//       the same against a node (default 20,000 calls there)
//
// The last line is one JSON object with every figure, for scripts/bench.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace {

using namespace zor;

struct Options {
  std::optional<std::string> device;  // a node; in-process when absent
  std::size_t calls = 0;
  std::size_t warm_up_calls = 0;
  std::size_t sessions = 1'000;
  std::size_t loads = 1'000;
  std::size_t warm_up_sessions = 0;
  std::size_t warm_up_loads = 0;
};

// The device's limits of a soak in-process: the access log's default, and
// limits for the other records that the warm-up's ten sessions and loads cross
// (a load records three marks, two start commands and a note).
constexpr emulator::HistoryLimits SOAK_LIMITS{.records = 8, .notes = 4};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::optional<std::size_t> calls, warm_up, warm_up_sessions, warm_up_loads;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--device") {
      options.device = value;
    } else if (flag == "--calls") {
      calls = std::stoull(value);
    } else if (flag == "--warm-up") {
      warm_up = std::stoull(value);
    } else if (flag == "--warm-up-sessions") {
      warm_up_sessions = std::stoull(value);
    } else if (flag == "--warm-up-loads") {
      warm_up_loads = std::stoull(value);
    } else if (flag == "--sessions") {
      options.sessions = std::stoull(value);
    } else if (flag == "--loads") {
      options.loads = std::stoull(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  options.calls = calls.value_or(options.device ? 20'000 : 1'000'000);
  // Past the emulated device's default record limit, so that its call records are full before the measure.
  options.warm_up_calls =
      warm_up.value_or(std::max<std::size_t>(options.calls / 10, 2 * zor::emulator::HistoryLimits{}.records));
  options.warm_up_sessions = warm_up_sessions.value_or(std::max<std::size_t>(options.sessions / 10, 10));
  options.warm_up_loads = warm_up_loads.value_or(std::max<std::size_t>(options.loads / 10, 10));
  return options;
}

// A field of the process's resident memory in bytes ("Rss", or "Anonymous":
// what it allocated, without the pages of its program and libraries), counted
// page by page over its mappings (smaps_rollup); VmRSS of /proc/self/status
// is read from per-CPU counters that may lag by tens of pages.
std::uint64_t resident_bytes(std::string_view field) {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// The process's open descriptors, the one that lists them excepted.
std::size_t open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;
}

struct Reading {
  std::uint64_t resident;
  // Of which allocated by the process: a program's code touched for the first
  // time (the kernel maps 16 pages around each such fault) or taken back by the
  // kernel under memory pressure moves the rest.
  std::uint64_t anonymous;
  std::size_t descriptors;
};
Reading read_now() { return {resident_bytes("Rss"), resident_bytes("Anonymous"), open_descriptors()}; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zor_soak_benchmark: %s\n", what.c_str());
  std::exit(1);
}

template <typename Result>
void must(const Result& result, const char* what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().to_string()));
}

int run(const Options& options) {
  const writers::SampleSet sample = writers::make_sample_set();
  const writers::SampleCall& graph = sample.calls.at(0);
  std::unique_ptr<emulator::Emulator> emulated;
  if (!options.device) {
    emulated = std::make_unique<emulator::Emulator>();
    emulated->set_history_limits(SOAK_LIMITS);
  }
  driver::Platform& platform = emulated ? *emulated : driver::linux_platform();
  const std::string node = options.device.value_or(emulated ? emulated->node_path() : "");

  auto runtime = runtime::Runtime::open(node, sample.configuration, platform);
  must(runtime, "open");
  std::vector<std::uint8_t> output(graph.expected_output.size());
  auto calls = [&](driver::HostSession& session, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      must(session.invoke_into(graph.name, graph.input, output), "call");
      if (output != graph.expected_output) fail("a call returned a wrong output");
    }
  };
  auto sessions = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto session = runtime->host_session(sample.application);
      must(session, "session");
      must(session->start(), "session start");
      calls(*session, 1);
    }
  };
  auto loads = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) must(runtime->load(sample.application, sample.bootloader), "load");
  };

  // Warm-up: a tenth of each, and enough calls to fill what is kept of them.
  loads(options.warm_up_loads);
  sessions(options.warm_up_sessions);
  std::optional<driver::HostSession> session;
  {
    auto started = runtime->host_session(sample.application);
    must(started, "session");
    must(started->start(), "session start");
    session.emplace(std::move(*started));
  }
  calls(*session, options.warm_up_calls);
  std::size_t warm_up_calls = options.warm_up_calls;
  // In-process, more calls until the access log is full too.
  for (; emulated && emulated->log().dropped() == 0; warm_up_calls += 1'000) calls(*session, 1'000);
  if (emulated) {
    const std::size_t records = emulated->history_limits().records;
    const bool full = emulated->log().dropped() > 0 && emulated->application().calls_dropped() > 0 &&
                      emulated->device().notes_dropped() > 0 &&
                      emulated->secondary_loader().marks().size() == records &&
                      emulated->autoloader().start_commands().size() == records;
    if (!full) fail("the warm-up left a record of the emulated device short of its limit: raise --warm-up");
  }
  const Reading warm = read_now();

  const auto begin = std::chrono::steady_clock::now();
  calls(*session, options.calls);
  const double call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const Reading after_calls = read_now();
  session.reset();
  const auto sessions_begin = std::chrono::steady_clock::now();
  sessions(options.sessions);
  const double session_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sessions_begin).count();
  const auto loads_begin = std::chrono::steady_clock::now();
  loads(options.loads);
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loads_begin).count();
  const Reading end = read_now();

  const auto growth = static_cast<std::int64_t>(end.resident) - static_cast<std::int64_t>(warm.resident);
  const auto call_growth = static_cast<std::int64_t>(after_calls.resident) - static_cast<std::int64_t>(warm.resident);
  const std::string mode = options.device ? "zor-emulate" : "in-process";
  std::printf("%s: %zu calls after a warm-up of %zu calls, %zu sessions and %zu loads: %.2f us a call\n", mode.c_str(),
              options.calls, warm_up_calls, options.warm_up_sessions, options.warm_up_loads,
              call_seconds * 1e6 / static_cast<double>(options.calls));
  std::printf("%s: %zu sessions opened and closed (%.2f ms each), %zu loads (%.2f ms each)\n", mode.c_str(),
              options.sessions, session_seconds * 1e3 / static_cast<double>(options.sessions), options.loads,
              load_seconds * 1e3 / static_cast<double>(options.loads));
  std::printf(
      "%s: resident %.1f MiB after warm-up, %.1f MiB after the calls, %.1f MiB at the end (%+lld bytes, "
      "%+.3f bytes a call); descriptors %zu -> %zu\n",
      mode.c_str(), static_cast<double>(warm.resident) / (1 << 20),
      static_cast<double>(after_calls.resident) / (1 << 20), static_cast<double>(end.resident) / (1 << 20),
      static_cast<long long>(growth), static_cast<double>(call_growth) / static_cast<double>(options.calls),
      warm.descriptors, end.descriptors);
  std::printf("%s: of which allocated (anonymous) %+lld bytes over the calls, %+lld bytes over the run\n", mode.c_str(),
              static_cast<long long>(after_calls.anonymous) - static_cast<long long>(warm.anonymous),
              static_cast<long long>(end.anonymous) - static_cast<long long>(warm.anonymous));
  if (emulated) {
    std::printf("%s: emulated device keeps %zu of %zu accesses, %zu calls (%zu dropped), %zu notes (%zu dropped)\n",
                mode.c_str(), emulated->log().size(), emulated->log().recorded(),
                emulated->application().calls().size(), emulated->application().calls_dropped(),
                emulated->device().notes().size(), emulated->device().notes_dropped());
    if (!emulated->violations().empty()) fail("protocol violation: " + emulated->violations().front());
  }
  std::printf(
      "{\"mode\": \"%s\", \"calls\": %zu, \"warm_up_calls\": %zu, \"sessions\": %zu, \"loads\": %zu, "
      "\"us_per_call\": %.3f, \"resident_warm\": %llu, \"resident_after_calls\": %llu, \"resident_end\": %llu, "
      "\"growth_bytes\": %lld, \"call_growth_bytes\": %lld, \"descriptors_warm\": %zu, \"descriptors_end\": %zu, "
      "\"anonymous_warm\": %llu, \"anonymous_after_calls\": %llu, \"anonymous_end\": %llu, "
      "\"warm_up_sessions\": %zu, \"warm_up_loads\": %zu, \"ms_per_session\": %.3f, \"ms_per_load\": %.3f}\n",
      mode.c_str(), options.calls, warm_up_calls, options.sessions, options.loads,
      call_seconds * 1e6 / static_cast<double>(options.calls), static_cast<unsigned long long>(warm.resident),
      static_cast<unsigned long long>(after_calls.resident), static_cast<unsigned long long>(end.resident),
      static_cast<long long>(growth), static_cast<long long>(call_growth), warm.descriptors, end.descriptors,
      static_cast<unsigned long long>(warm.anonymous), static_cast<unsigned long long>(after_calls.anonymous),
      static_cast<unsigned long long>(end.anonymous), options.warm_up_sessions, options.warm_up_loads,
      session_seconds * 1e3 / static_cast<double>(options.sessions),
      load_seconds * 1e3 / static_cast<double>(options.loads));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: zor_soak_benchmark [--device NODE] [--calls N] [--warm-up N] [--sessions N] [--loads N] "
                 "[--warm-up-sessions N] [--warm-up-loads N]\n");
    return 2;
  }
  return run(*options);
}
