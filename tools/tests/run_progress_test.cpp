// The progress line of `zor run` and the counts behind its summary.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../src/run_progress.hpp"
#include "run_events.hpp"

namespace zor::tools {
namespace {

using testing::feed;
using testing::WaitFor;
namespace steps = driver::steps;

std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

// A load of 128 tiles in two batches, then a call of two phases (two waits each).
void load_and_call(RunProgress& progress) {
  constexpr std::uint32_t MARK = 0x302C;
  progress.on_step(steps::LoadBegun{128, 2, 3});
  for (std::uint64_t batch = 0; batch < 2; ++batch) {
    progress.on_step(steps::BatchSubmitted{batch, batch * 64, 1024});
    testing::waited(progress, MARK, WaitFor::BatchTaken);
    progress.on_step(steps::BatchTaken{batch});
  }
  // The execute sentinel and the start mark: waits of the load that take no batch.
  testing::waited(progress, MARK, WaitFor::ReadyForExecuteSentinel);
  testing::waited(progress, MARK, WaitFor::ExecuteSentinel);
  progress.on_step(steps::ExecuteSentinelTaken{});
  testing::waited(progress, MARK, WaitFor::InitialSync);
  feed(progress, {steps::StartMarkTaken{3}, steps::LoadDone{128}, steps::CallBegun{"graph", 1, 2, false}});
  for (std::uint32_t phase = 0; phase < 2; ++phase) testing::phase(progress, "graph", phase);
  progress.on_step(steps::CallCompleted{"graph", 64});
}

TEST(RunProgress, DrawsTheLoadAndTheCallOnATerminalAndCountsForTheSummary) {
  std::FILE* terminal = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  RunProgress progress(terminal);
  load_and_call(progress);
  progress.finish();
  const std::string drawn = contents(terminal);
  std::fclose(terminal);

  EXPECT_NE(drawn.find("load         [########################] 2/2 batches, 2.0 KiB, "), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("call graph   [########################] 2/2 phases"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("call graph   [........................] 0/2 phases"), std::string::npos) << drawn;
  // Each bar ends its line once done; nothing is left half-drawn.
  EXPECT_TRUE(drawn.ends_with("phases\x1b[K\n")) << drawn;
  EXPECT_EQ(progress.tiles(), 128u);
  EXPECT_EQ(progress.batches(), 2u);
  EXPECT_EQ(progress.transport_bytes(), 2048u);
}

TEST(RunProgress, WithoutATerminalOnlyCounts) {
  RunProgress progress(nullptr);
  load_and_call(progress);
  progress.finish();
  EXPECT_EQ(progress.batches(), 2u);
  EXPECT_EQ(progress.transport_bytes(), 2048u);
}

}  // namespace
}  // namespace zor::tools
