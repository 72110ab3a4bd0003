// `zor run`'s progress bars hold nothing per call: over many calls, and over
// sessions opened and closed, on the in-process emulated device, what the
// process has allocated and not freed comes back to where it was once warm. The
// bars draw on a file standing for the terminal, so their drawing is counted.
// Every allocation of the process is counted; the device keeps no history.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#include "../src/run_progress.hpp"
#include "zor/base/testing/allocation_count.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::tools {
namespace {

TEST(RunProgressAllocation, CallsAndSessionsLeaveNothingBehindInTheBars) {
  const writers::SampleSet sample = writers::make_sample_set();
  const writers::SampleCall& graph = sample.calls.at(0);
  std::FILE* terminal = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  {
    RunProgress progress(terminal);
    emulator::Emulator emulator;
    emulator.set_history_limits({.accesses = 0, .records = 0, .notes = 0, .violations = 0});
    auto runtime = runtime::Runtime::open(emulator.node_path(), sample.configuration, emulator, &progress);
    ASSERT_TRUE(runtime) << runtime.error().debug();
    ASSERT_TRUE(runtime->load(sample.application, sample.bootloader));

    auto calls = [&](driver::HostSession& session, int count) {
      bool right = true;
      for (int i = 0; i < count; ++i) {
        auto output = session.invoke(graph.name, graph.input);
        right = output && *output == graph.expected_output && right;
      }
      return right;
    };
    auto sessions = [&](int count) {
      bool right = true;
      for (int i = 0; i < count; ++i) {
        auto session = runtime->host_session(sample.application);
        right = session && session->start() && calls(*session, 1) && right;
      }
      return right;
    };

    {
      auto session = runtime->host_session(sample.application);
      ASSERT_TRUE(session) << session.error().debug();
      ASSERT_TRUE(session->start());
      ASSERT_TRUE(calls(*session, 2));
      const std::ptrdiff_t warm = allocation_count::live();
      const std::ptrdiff_t warm_bytes = allocation_count::live_bytes();
      EXPECT_TRUE(calls(*session, 1'000));
      EXPECT_EQ(allocation_count::live() - warm, 0);
      EXPECT_EQ(allocation_count::live_bytes() - warm_bytes, 0);
    }
    ASSERT_TRUE(sessions(2));
    const std::ptrdiff_t warm = allocation_count::live();
    const std::ptrdiff_t warm_bytes = allocation_count::live_bytes();
    EXPECT_TRUE(sessions(100));
    EXPECT_EQ(allocation_count::live() - warm, 0);
    EXPECT_EQ(allocation_count::live_bytes() - warm_bytes, 0);
    EXPECT_TRUE(emulator.violations().empty());
    progress.finish();
  }
  // The bars did draw every call.
  const long drawn = std::ftell(terminal);
  std::fclose(terminal);
  EXPECT_GT(drawn, 1'000 * 40);
}

}  // namespace
}  // namespace zor::tools
