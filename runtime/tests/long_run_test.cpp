// A long run on the in-process emulated device: the sample loaded once and its
// prepared call run 10,000 times. Every call still computes, and the device's
// retained history stops at its limits, counting what it let go. The limits are
// set below what the run records (the defaults are far above it), so that the
// run crosses them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::runtime {
namespace {

TEST(LongRun, TenThousandCallsKeepTheDevicesHistoryWithinItsLimits) {
  const writers::SampleSet sample = writers::make_sample_set();
  const writers::SampleCall& graph = sample.calls.at(0);
  ASSERT_EQ(graph.name, "graph");

  emulator::Emulator emulator;
  const emulator::HistoryLimits limits{.accesses = 20'000, .records = 1'000, .notes = 100, .violations = 100};
  emulator.set_history_limits(limits);
  auto runtime = Runtime::open(emulator.node_path(), sample.configuration, emulator);
  ASSERT_TRUE(runtime) << runtime.error().debug();
  ASSERT_TRUE(runtime->load(sample.application, sample.bootloader));
  auto session = runtime->host_session(sample.application);
  ASSERT_TRUE(session) << session.error().debug();
  ASSERT_TRUE(session->start());

  constexpr std::size_t CALLS = 10'000;
  std::vector<std::uint8_t> output(graph.expected_output.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < CALLS; ++i) {
    if (!session->invoke_into(graph.name, graph.input, output) || output != graph.expected_output) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);

  // The run went past the limits, which held; the latest call is kept whole.
  EXPECT_EQ(emulator.log().size(), limits.accesses);
  EXPECT_GT(emulator.log().recorded(), 5 * limits.accesses);
  const auto calls = emulator.application().calls();
  EXPECT_EQ(calls.size(), limits.records);
  EXPECT_EQ(emulator.application().calls_dropped(), CALLS - limits.records);
  EXPECT_EQ(calls.back().output, graph.expected_output);
  EXPECT_LE(emulator.device().notes().size(), limits.notes);
  EXPECT_EQ(emulator.violations(), std::vector<std::string>{});
  EXPECT_EQ(emulator.device().violations_dropped(), 0u);
}

}  // namespace
}  // namespace zor::runtime
