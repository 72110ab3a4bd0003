// The progress line of `zor run` and the counts behind its summary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../src/progress_board.hpp"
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

// Beside other devices, each device's bar is its row of the board, labelled
// with its name; every redraw goes back over the whole board and draws every
// row again, so rows never interleave however their devices' steps do.
TEST(ProgressBoard, EachDeviceDrawsItsOwnRowAndTheBoardIsRedrawnWhole) {
  std::FILE* terminal = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  ProgressBoard board(terminal, {"zor0", "zor10"});
  RunProgress first(board, 0), second(board, 1);
  first.on_step(steps::LoadBegun{128, 2, 3});
  load_and_call(second);
  load_and_call(first);
  first.finish();
  second.finish();
  const std::string drawn = contents(terminal);
  std::fclose(terminal);

  // Drawn once without going back, and every later time from two rows up.
  const std::string up = "\x1b[2F";
  ASSERT_TRUE(drawn.starts_with("zor0  load         [........................] 0/2 batches")) << drawn;
  std::vector<std::string> redraws;
  for (std::size_t at = drawn.find(up); at != std::string::npos;) {
    const std::size_t next = drawn.find(up, at + up.size());
    redraws.push_back(drawn.substr(at + up.size(), next == std::string::npos ? next : next - at - up.size()));
    at = next;
  }
  ASSERT_FALSE(redraws.empty());
  for (const std::string& redraw : redraws) {
    // Two whole rows, each cleared to its end, in board order.
    ASSERT_EQ(std::count(redraw.begin(), redraw.end(), '\n'), 2) << redraw;
    EXPECT_TRUE(redraw.starts_with("zor0  ")) << redraw;
    EXPECT_NE(redraw.find("\x1b[K\nzor10 "), std::string::npos) << redraw;
    EXPECT_TRUE(redraw.ends_with("\x1b[K\n")) << redraw;
  }
  EXPECT_EQ(redraws.back(),
            "zor0  call graph   [########################] 2/2 phases\x1b[K\n"
            "zor10 call graph   [########################] 2/2 phases\x1b[K\n");
  EXPECT_NE(drawn.find("zor10 load         [########################] 2/2 batches, 2.0 KiB, "), std::string::npos)
      << drawn;
  EXPECT_EQ(first.batches(), 2u);
  EXPECT_EQ(second.transport_bytes(), 2048u);
}

// Devices on threads of their own redraw the board at once: each redraw is
// whole, never cut by another's.
TEST(ProgressBoard, DevicesOnThreadsOfTheirOwnNeverCutEachOthersRedraws) {
  std::FILE* terminal = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  constexpr std::size_t DEVICES = 4;
  ProgressBoard board(terminal, {"zor0", "zor1", "zor2", "zor3"});
  std::vector<std::unique_ptr<RunProgress>> bars;
  for (std::size_t row = 0; row < DEVICES; ++row) bars.push_back(std::make_unique<RunProgress>(board, row));
  {
    std::vector<std::jthread> threads;
    for (auto& bar : bars) {
      threads.emplace_back([&bar = *bar] {
        for (int call = 0; call < 20; ++call) load_and_call(bar);
      });
    }
  }
  const std::string drawn = contents(terminal);
  std::fclose(terminal);
  const std::string up = "\x1b[4F";
  std::size_t redraws = 0;
  for (std::size_t at = drawn.find(up); at != std::string::npos; at = drawn.find(up, at + 1)) {
    const std::size_t next = drawn.find(up, at + 1);
    const std::string redraw = drawn.substr(at + up.size(), next == std::string::npos ? next : next - at - up.size());
    ASSERT_EQ(std::count(redraw.begin(), redraw.end(), '\n'), 4) << redraw;
    for (std::size_t row = 0; row < DEVICES; ++row) {
      EXPECT_NE(redraw.find(fmt::format("zor{} ", row)), std::string::npos) << redraw;
    }
    ++redraws;
  }
  EXPECT_GT(redraws, 0u);
}

}  // namespace
}  // namespace zor::tools
