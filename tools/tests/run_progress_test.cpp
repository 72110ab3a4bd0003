// The progress line of `zor run` and the counts behind its summary.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../src/run_progress.hpp"
#include "run_events.hpp"

namespace zor::tools {
namespace {

using testing::emit;

std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

// A load of 128 tiles in two batches, then a call of two phases (two waits each).
void load_and_call(RunProgress& progress) {
  emit(progress, "loading application", {{"tile_count", std::uint64_t{128}}, {"final_mark", std::uint64_t{3}}});
  for (std::uint64_t batch = 0; batch < 2; ++batch) {
    emit(progress, "submitting application tile batch", {{"batch", batch}, {"transport_bytes", std::uint64_t{1024}}});
    emit(progress, "waiting for HSP mark", {{"register", "0x302c"}});
    emit(progress, "observed HSP mark", {{"register", "0x302c"}});
  }
  for (int wait = 0; wait < 3; ++wait) emit(progress, "observed HSP mark", {{"register", "0x302c"}});
  emit(progress, "application loaded and initial synchronization completed", {{"tile_count", std::uint64_t{128}}});
  emit(progress, "invoking host exchange call", {{"call", "graph"}, {"phases", std::uint64_t{2}}});
  for (int wait = 0; wait < 4; ++wait) emit(progress, "observed HSP mark", {{"register", "0x3030"}});
  emit(progress, "host exchange call completed", {{"call", "graph"}});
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
