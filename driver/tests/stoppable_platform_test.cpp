// A stop requested in the middle of a load: the load fails at its next wait,
// and its clean-up still reaches the device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange_buffer.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/registers.hpp"
#include "zor/driver/stoppable_platform.hpp"
#include "zor/driver/testing/applications.hpp"
#include "zor/driver/tracing_platform.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace zor::driver {
namespace {

using testing::application_of;
using testing::pattern;

// Requests a stop as the `nth` mark 1 of a load is posted, as a signal would.
struct StopAtMark {
  StoppablePlatform* platform;
  int nth;
  int seen = 0;
  void operator()(const PlatformCall& call) {
    if (call.kind == PlatformCall::Kind::Store && call.offset == reg::hsp::MARK.offset() && call.value == 1 &&
        ++seen == nth) {
      platform->request_stop();
    }
  }
};

TEST(StoppablePlatform, AStopDuringALoadEndsItAtTheNextWaitAndCleansUp) {
  for (int nth : {1, 3}) {
    SCOPED_TRACE(nth);
    emulator::Emulator emulator;
    emulator.device().set_reg(reg::ccsr::REGISTER.offset(), 0xFFFFFFFF);
    StoppablePlatform stoppable(emulator);
    TracingPlatform platform(stoppable, StopAtMark{&stoppable, nth});
    auto device = Device::open(emulator.node_path(), platform).value_or(nullptr);
    ASSERT_TRUE(device);
    auto loader = Loader::create(*device, writers::write_bootloader_image(pattern(100, 1)));
    ASSERT_TRUE(loader);
    const auto before = emulator.now();

    auto loaded = loader->load(application_of(256), 0);

    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<DriverError::Timeout>()) << loaded.error().debug();
    // The emulated device takes a batch as its mark is stored; none is handed over after the stop.
    EXPECT_EQ(emulator.secondary_loader().batches().size(), static_cast<std::size_t>(nth));
    EXPECT_FALSE(emulator.secondary_loader().executed());
    EXPECT_LT(emulator.now() - before, std::chrono::seconds(1));  // no time-out was sat out
    EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
    EXPECT_EQ(emulator.buffer_mappings(), 0u);
    for (std::size_t instance = 0; instance < xb::INSTANCES; ++instance) {
      EXPECT_EQ(emulator.device().reg(xb::address(instance)), instance < 8 ? 0x2u : 0x20820Au) << instance;
    }
    EXPECT_EQ(emulator.device().reg(reg::ccsr::REGISTER.offset()), 0xFFFFFFFFu);
    EXPECT_TRUE(stoppable.stop_requested());
  }
}

TEST(StoppablePlatform, PassesTheClockThroughUntilStopped) {
  emulator::Emulator emulator;
  StoppablePlatform platform(emulator);
  const auto start = platform.monotonic_now();
  platform.sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(platform.monotonic_now() - start, std::chrono::milliseconds(5));
  platform.request_stop();
  platform.sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(emulator.now() - start, std::chrono::milliseconds(5));  // the sleep returned at once
  // Past every deadline, however far: the end of the clock's range.
  EXPECT_EQ(platform.monotonic_now(), std::chrono::nanoseconds::max());
  EXPECT_EQ(platform.monotonic_now(), std::chrono::nanoseconds::max());
}

// After a stop every wait fails at its next check, a wait without a deadline
// (the longest time-out there is) too, however many times the clock is read.
TEST(StoppablePlatform, AfterAStopEveryWaitFailsAtItsNextCheckWhateverItsDeadline) {
  using namespace std::chrono_literals;
  for (const std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(10s), std::chrono::nanoseconds::max()}) {
    SCOPED_TRACE(timeout.count());
    emulator::Emulator emulator;
    StoppablePlatform platform(emulator);
    auto device = Device::open(emulator.node_path(), platform);
    ASSERT_TRUE(device) << device.error().debug();
    emulator.device().set_reg(reg::hsp::MARK.offset(), 1);  // a mark the device never clears
    emulator.device().set_reg(reg::autoloader::control::REGISTER.offset(), reg::autoloader::control::Busy::MASK);
    platform.request_stop();

    auto mark = (*device)->wait_mark(reg::hsp::MARK, 0, timeout, steps::WaitFor::BatchTaken);
    ASSERT_FALSE(mark);
    EXPECT_TRUE(mark.error().is<DriverError::Timeout>()) << mark.error().debug();
    auto autoloader = (*device)->wait_autoloader(timeout);
    ASSERT_FALSE(autoloader);
    EXPECT_EQ(autoloader.error(), DriverError::timeout("hardware autoloader"));
  }
}

}  // namespace
}  // namespace zor::driver
