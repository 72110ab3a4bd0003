// What the emulated device tells a trace it is busy with: each hand-over the
// host makes, from the device's pick-up to its hand-back, under the id the
// host's trace starts its flow with, and a hand-over the device refuses ends
// at once instead of staying open.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::emulator {
namespace {

using Lines = std::vector<std::string>;

// The device's activities as lines: "begin batch 0 <- load hand-over 0", "end batch 0".
class ActivityLog {
 public:
  explicit ActivityLog(Emulator& emulator) {
    emulator.device().set_activity_observer([this](const EmulatedDevice::Activity& activity) {
      lines.push_back(fmt::format("{} {}{}", activity.begins ? "begin" : "end", activity.name,
                                  activity.hand_over.empty() ? "" : " <- " + activity.hand_over));
    });
  }
  Lines lines;
};

TEST(DeviceActivity, EachHandOverIsAnActivityFromItsPickUpToItsHandBack) {
  Emulator emulator;
  ActivityLog log(emulator);
  const writers::SampleSet sample = writers::make_sample_set();
  auto runtime = runtime::Runtime::open(emulator.node_path(), sample.configuration, emulator);
  ASSERT_TRUE(runtime) << runtime.error().debug();
  ASSERT_TRUE(runtime->load(sample.application, sample.bootloader, sample.application.host_exchange.startup_mark));
  auto session = runtime->host_session(sample.application);
  ASSERT_TRUE(session) << session.error().debug();
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(session->invoke("graph", sample.calls.at(0).input));
  EXPECT_EQ(log.lines,
            (Lines{"begin batch 0 <- load hand-over 0", "end batch 0", "begin execute sentinel <- load hand-over 1",
                   "end execute sentinel", "begin start the application", "end start the application",
                   "begin take the pages", "end take the pages", "begin graph phase 0 <- phase hand-over 0",
                   "end graph phase 0", "begin graph phase 1 <- phase hand-over 1", "end graph phase 1"}));
  EXPECT_EQ(emulator.violations(), Lines{});
}

// A batch the device refuses (its mark is never cleared) still ends, so that
// a trace of it draws no span that runs to the end of time.
TEST(DeviceActivity, ARefusedHandOverEndsAtOnce) {
  Emulator emulator;
  ActivityLog log(emulator);
  emulator.secondary_loader().corrupt_in_transit(0, 0x1000, 0xFF);
  const writers::SampleSet sample = writers::make_sample_set();
  auto runtime = runtime::Runtime::open(emulator.node_path(), sample.configuration, emulator);
  ASSERT_TRUE(runtime) << runtime.error().debug();
  EXPECT_FALSE(runtime->load(sample.application, sample.bootloader, sample.application.host_exchange.startup_mark));
  EXPECT_EQ(log.lines, (Lines{"begin batch 0 <- load hand-over 0", "end batch 0"}));
  EXPECT_EQ(emulator.violations().size(), 1u);
}

}  // namespace
}  // namespace zor::emulator
