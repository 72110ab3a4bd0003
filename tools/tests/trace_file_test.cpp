// The trace file of `zor run`, written as the run goes: what it holds in memory
// stays bounded however long the run, the file is the document a dump of the
// events would be and valid on every way out, and the devices' threads, each a
// process of the file, append to it at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/run_trace.hpp"
#include "../src/trace_file.hpp"
#include "recorded_trace.hpp"
#include "run_events.hpp"
#include "trace_format.hpp"
#include "zor/base/testing/scratch_directory.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
namespace steps = driver::steps;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One call of two phases, each register access of it as a TracingPlatform reports it.
void call(RunTrace& trace) {
  trace.on_step(steps::CallBegun{"graph", 1, 2, false});
  for (std::uint32_t phase = 0; phase < 2; ++phase) {
    testing::phase(trace, "graph", phase);
    trace.observe({.kind = driver::PlatformCall::Kind::Store, .offset = 0x302C, .value = phase});
  }
  trace.on_step(steps::CallCompleted{"graph", 64});
}

std::unique_ptr<TraceFile> create(const fs::path& path, std::size_t buffer_limit = TraceFile::DEFAULT_BUFFER_LIMIT) {
  auto file = TraceFile::create(path.string(), buffer_limit);
  EXPECT_TRUE(file.has_value()) << file.error();
  return file ? std::move(*file) : nullptr;
}

TEST(TraceFile, ALongRunsTraceGrowsTheFileNotTheBuffer) {
  constexpr std::size_t LIMIT = 1024;
  constexpr std::size_t LARGEST_EVENT = 512;
  constexpr int CALLS = 2000;
  zor::testing::ScratchDirectory scratch("zor-trace-file-test");
  const fs::path path = scratch.path() / "long.json";
  auto file = create(path, LIMIT);
  ASSERT_TRUE(file);
  RunTrace trace({7, "zor run app.zpkg"}, *file);
  std::uintmax_t written = 0;
  for (int done = 0; done < CALLS; ++done) {
    call(trace);
    ASSERT_LE(file->buffered_bytes(), LIMIT + LARGEST_EVENT) << "after call " << done;
    if (done % 100 == 99) {
      // The file keeps up with the run instead of waiting for its end.
      // Written to a temporary file beside it until the document ends.
      std::uintmax_t now = 0;
      for (const auto& entry : fs::directory_iterator(scratch.path())) now += entry.file_size();
      EXPECT_GT(now, written) << "after call " << done;
      written = now;
    }
  }
  trace.finish();
  ASSERT_TRUE(file->close().has_value());
  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(path)));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  EXPECT_EQ(check.spans.size(), std::size_t{CALLS} * (1 + 2 * 3));
  EXPECT_EQ(check.instants.size(), std::size_t{CALLS} * 2);
}

// The file reads as the dump of the whole document, and it is whole whichever
// way it was left: closed, dropped with spans open, or closed twice and
// appended to after.
TEST(TraceFile, IsTheDocumentsDumpAndWholeOnEveryWayOut) {
  enum class Ending { Closed, Dropped, ClosedThenAppendedTo };
  for (const Ending ending : {Ending::Closed, Ending::Dropped, Ending::ClosedThenAppendedTo}) {
    SCOPED_TRACE(static_cast<int>(ending));
    zor::testing::ScratchDirectory scratch("zor-trace-file-test");
    const fs::path path = scratch.path() / "trace.json";
    testing::RecordedTrace recorded;
    {
      auto file = create(path, 256);
      ASSERT_TRUE(file);
      RunTrace to_file({7, "zor run app.zpkg"}, *file);
      RunTrace to_memory({7, "zor run app.zpkg"}, recorded);
      for (RunTrace* trace : {&to_file, &to_memory}) {
        trace->begin_step("load");
        trace->on_step(steps::LoadBegun{64, 1, 3});
        trace->on_step(steps::BatchSubmitted{0, 0, 4096});
        trace->on_step(testing::wait_begun(0x302C, testing::WaitFor::BatchTaken));  // a load that never ends
        trace->finish();
      }
      if (ending != Ending::Dropped) {
        EXPECT_TRUE(file->close().has_value());
      }
      if (ending == Ending::ClosedThenAppendedTo) {
        to_file.begin_step("after the end");
        EXPECT_TRUE(file->close().has_value());
      }
    }
    const std::string text = slurp(path);
    ASSERT_FALSE(text.empty());
    const auto document = nlohmann::json::parse(text);
    EXPECT_EQ(testing::check_trace(document).faults, std::vector<std::string>{});
    // The same bytes a dump of the events kept in memory gives, timestamps aside.
    auto document_in_memory = recorded.document();
    ASSERT_EQ(document.at("traceEvents").size(), document_in_memory.at("traceEvents").size());
    for (std::size_t index = 0; index < document.at("traceEvents").size(); ++index) {
      auto& event = document_in_memory["traceEvents"][index];
      if (event.contains("ts")) event["ts"] = document.at("traceEvents")[index].at("ts");
    }
    EXPECT_EQ(text, document_in_memory.dump() + "\n");
  }
}

TEST(TraceFile, NamesTheFileItCannotCreateOrWrite) {
  zor::testing::ScratchDirectory scratch("zor-trace-file-test");
  const std::string missing = (scratch.path() / "no such directory" / "trace.json").string();
  const auto not_created = TraceFile::create(missing);
  ASSERT_FALSE(not_created.has_value());
  EXPECT_EQ(not_created.error(), missing + ": No such file or directory");

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fill";
  auto full = create("/dev/full", 64);
  ASSERT_TRUE(full);
  RunTrace trace({7, "zor run app.zpkg"}, *full);
  call(trace);
  const auto closed = full->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "/dev/full: No space left on device");
}

// Devices on threads of their own, each a process of one file: every
// process's spans are whole and in order on its tracks.
TEST(TraceFile, DevicesOnThreadsOfTheirOwnShareOneFile) {
  constexpr int DEVICES = 4;
  constexpr int CALLS = 100;
  zor::testing::ScratchDirectory scratch("zor-trace-file-test");
  const fs::path path = scratch.path() / "devices.json";
  auto file = create(path, 1024);
  ASSERT_TRUE(file);
  std::vector<std::unique_ptr<RunTrace>> traces;
  for (int device = 0; device < DEVICES; ++device) {
    traces.push_back(std::make_unique<RunTrace>(TraceProcess{100 + device, fmt::format("zor{}", device)}, *file));
  }
  {
    std::vector<std::jthread> threads;
    for (auto& trace : traces) {
      threads.emplace_back([&trace = *trace] {
        trace.begin_step("call graph");
        for (int done = 0; done < CALLS; ++done) call(trace);
        trace.end_step("call graph");
      });
    }
  }
  for (auto& trace : traces) trace->finish();
  ASSERT_TRUE(file->close().has_value());
  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(path)));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  for (int device = 0; device < DEVICES; ++device) {
    SCOPED_TRACE(device);
    EXPECT_EQ(check.processes.at(100 + device), fmt::format("zor{}", device));
    EXPECT_EQ(check.spans_of(100 + device, traces[device]->thread_id(RunTrack::Steps)).size(),
              std::size_t{1 + CALLS * (1 + 2 * 3)});
  }
}

}  // namespace
}  // namespace zor::tools
