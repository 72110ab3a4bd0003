// Marks on the two HSP registers and the waits on them and on the autoloader's
// busy bit, against the emulated device on its virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/driver/testing/emulated_device_test.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"

namespace zor::driver {
namespace {

using emulator::Emulator;
using log::Level;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The base fixture hands each test an open device and an empty access log. A test whose own
// expectations hold still fails here if the emulator recorded a violation.
class SyncMarkTest : public testing::EmulatedDeviceTest {
 protected:
  void TearDown() override { EXPECT_EQ(emulator.violations(), Lines{}); }
};

// Both ways of posting store the mark and load the same register at once. set_mark is bound to
// 0x302c, and 0xFFFF is the largest mark that fits.
TEST_F(SyncMarkTest, PostsAMarkAndReadsItBack) {
  ASSERT_TRUE(device->set_mark(0xFFFF));
  ASSERT_TRUE(device->write_sync_mark(reg::hsp::ACKNOWLEDGE, 1));
  EXPECT_EQ(accesses(), (Lines{"store 0x302c 0xffff", "load 0x302c 0xffff", "store 0x3030 0x1", "load 0x3030 0x1"}));
  EXPECT_TRUE(events.events().empty());
}

// 0x10000 is the first value that needs more than sixteen bits. The range check comes before the
// store, so the access log stays empty.
TEST_F(SyncMarkTest, RefusesAMarkOutOfRangeBeforeWritingAnything) {
  struct Row {
    reg::MarkRegister hsp_register;
    std::uint32_t mark;
    std::string text;
  };
  const std::vector<Row> rows = {
      {reg::hsp::MARK, 0x10000, "HSP mark out of range"},
      {reg::hsp::ACKNOWLEDGE, 0x10000, "HSP mark out of range"},
  };
  for (const Row& row : rows) {
    auto written = device->write_sync_mark(row.hsp_register, row.mark);
    ASSERT_FALSE(written) << row.text;
    EXPECT_EQ(written.error(), DriverError::invalid(row.text));
  }
  auto posted = device->set_mark(0x10000);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().to_string(), "invalid device data: HSP mark out of range");
  EXPECT_EQ(accesses(), Lines{});
}

TEST_F(SyncMarkTest, WaitComparesOnlyTheLowSixteenBits) {
  // 0xABCD0000 & 0xFFFF is 0, the expected mark, so the first load ends the wait. The observed
  // event carries the masked 0, not the whole word.
  emulator.device().set_reg(0x302C, 0xABCD0000);
  ASSERT_TRUE(device->wait_mark(reg::hsp::MARK, 0, 10s, steps::WaitFor::BatchTaken));
  EXPECT_EQ(accesses(), Lines{"load 0x302c 0xabcd0000"});

  ASSERT_EQ(events.messages(), (Lines{"waiting for HSP mark", "observed HSP mark"}));
  const auto& waiting = events.events()[0];
  EXPECT_EQ(waiting.level, Level::Trace);
  EXPECT_EQ(waiting.target, "zor_driver");
  EXPECT_EQ(waiting.text("register"), "0x302c");
  EXPECT_EQ(waiting.number("expected"), 0u);
  EXPECT_EQ(waiting.number("timeout_ms"), 10000u);
  const auto& observed = events.events()[1];
  EXPECT_EQ(observed.level, Level::Trace);
  EXPECT_EQ(observed.text("register"), "0x302c");
  EXPECT_EQ(observed.number("observed"), 0u);
}

// The register already matches, so only the logged number matters: 1999999 ns is 1.999999 ms and
// is cut to 1, not rounded to 2.
TEST_F(SyncMarkTest, ReportsTheTimeOutInWholeMilliseconds) {
  emulator.device().set_reg(0x3030, 3);
  ASSERT_TRUE(device->wait_mark(reg::hsp::ACKNOWLEDGE, 3, 1999999ns, steps::WaitFor::BatchTaken));
  EXPECT_EQ(events.events()[0].number("timeout_ms"), 1u);
}

// A time-out as long as the clock allows is no deadline (the sum must not
// overflow); a negative one waits as a zero one and is logged as 0 ms.
TEST_F(SyncMarkTest, TimeOutsAtTheEdgesOfTheClockRange) {
  emulator.device().set_reg(0x302C, 1);
  // Polling moves the virtual clock on, so this change falls due inside the wait. A deadline that
  // wrapped into the past would end the wait before it.
  emulator.device().schedule(1ms, [this] { emulator.device().set_reg(0x302C, 0); });
  ASSERT_TRUE(device->wait_mark(reg::hsp::MARK, 0, std::chrono::nanoseconds::max(), steps::WaitFor::BatchTaken));
  EXPECT_EQ(accesses().back(), "load 0x302c 0x0");

  emulator.device().set_reg(0x2068, 0x100);
  emulator.device().schedule(1ms, [this] { emulator.device().set_reg(0x2068, 0); });
  ASSERT_TRUE(device->wait_autoloader(std::chrono::nanoseconds::max()));

  emulator.device().set_reg(0x302C, 1);
  emulator.clear_log();
  events.clear();
  EXPECT_FALSE(device->wait_mark(reg::hsp::MARK, 0, -5ms, steps::WaitFor::BatchTaken));
  EXPECT_EQ(accesses(), Lines{"load 0x302c 0x1"});
  EXPECT_EQ(events.events()[0].number("timeout_ms"), 0u);
  emulator.device().set_reg(0x2068, 0x100);
  emulator.clear_log();
  EXPECT_FALSE(device->wait_autoloader(std::chrono::nanoseconds::min()));
  EXPECT_EQ(accesses(), Lines{"load 0x2068 0x100"});
}

TEST_F(SyncMarkTest, ZeroTimeOutReadsExactlyOnce) {
  // The low half of 0x10001 is 1, so the error says observed 1 while the access log shows the
  // whole word. The same value then satisfies a wait for 1.
  emulator.device().set_reg(0x302C, 0x10001);
  auto waited = device->wait_mark(reg::hsp::MARK, 0, 0ns, steps::WaitFor::BatchTaken);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), DriverError::timeout("HSP register 0x302c: expected 0, observed 1"));
  EXPECT_EQ(waited.error().to_string(), "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(accesses(), Lines{"load 0x302c 0x10001"});
  EXPECT_EQ(events.messages(), Lines{"waiting for HSP mark"});

  emulator.clear_log();
  ASSERT_TRUE(device->wait_mark(reg::hsp::MARK, 1, 0ns, steps::WaitFor::BatchTaken));
  EXPECT_EQ(accesses(), Lines{"load 0x302c 0x10001"});
}

TEST_F(SyncMarkTest, PollsEveryHundredMicrosecondsUntilTheDeadline) {
  emulator.device().set_reg(0x302C, 1);
  const auto started = emulator.now();
  auto waited = device->wait_mark(reg::hsp::MARK, 0, 1ms, steps::WaitFor::BatchTaken);
  ASSERT_FALSE(waited);
  // Reads at 0, 100, ... 1000 microseconds: the last one at the deadline.
  EXPECT_EQ(accesses(), Lines(11, "load 0x302c 0x1"));
  EXPECT_EQ(emulator.now() - started, 1ms);
}

TEST_F(SyncMarkTest, AMatchAtTheDeadlineStillSucceeds) {
  emulator.device().set_reg(0x302C, 1);
  // Due at the very instant of the deadline: ten pauses of 100 microseconds lead to an eleventh
  // load at 1 ms, and that load must still count.
  emulator.device().schedule(1ms, [this] { emulator.device().set_reg(0x302C, 0); });
  ASSERT_TRUE(device->wait_mark(reg::hsp::MARK, 0, 1ms, steps::WaitFor::BatchTaken));
  EXPECT_EQ(accesses().back(), "load 0x302c 0x0");
  EXPECT_EQ(accesses().size(), 11u);
}

// Only the observed word is masked: 0x10000 becomes 0, while the expected 65536 is compared whole.
// Masking both would give a false match on 0.
TEST_F(SyncMarkTest, AnExpectedValueAboveSixteenBitsNeverMatches) {
  emulator.device().set_reg(0x302C, 0x10000);
  auto waited = device->wait_mark(reg::hsp::MARK, 0x10000, 0ns, steps::WaitFor::BatchTaken);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), DriverError::timeout("HSP register 0x302c: expected 65536, observed 0"));
}

TEST_F(SyncMarkTest, AutoloaderWaitLooksOnlyAtTheBusyBit) {
  // 0x10003F has bits 0 to 5 and bit 20 set, but bit 8, the busy bit 0x100, is clear, so one load
  // is enough.
  emulator.device().set_reg(0x2068, 0x10003F);
  ASSERT_TRUE(device->wait_autoloader(2s));
  EXPECT_EQ(accesses(), Lines{"load 0x2068 0x10003f"});
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SyncMarkTest, AutoloaderWaitEndsWhenTheBusyBitClears) {
  emulator.device().set_reg(0x2068, 0x100);
  // Loads at 0, 100 and 200 microseconds still see the busy bit; the one at 300 is the first after
  // the change.
  emulator.device().schedule(250us, [this] { emulator.device().set_reg(0x2068, 0); });
  ASSERT_TRUE(device->wait_autoloader(2s));
  EXPECT_EQ(accesses(), (Lines{"load 0x2068 0x100", "load 0x2068 0x100", "load 0x2068 0x100", "load 0x2068 0x0"}));
}

TEST_F(SyncMarkTest, AutoloaderStillBusyAtTheDeadlineTimesOut) {
  emulator.device().set_reg(0x2068, 0x100);
  const auto started = emulator.now();
  auto waited = device->wait_autoloader(2s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), "device timeout: hardware autoloader");
  EXPECT_EQ(emulator.now() - started, 2s);
  // 2 s in steps of 100 microseconds is 20000 pauses, plus the load before the first one.
  EXPECT_EQ(accesses().size(), 20001u);
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace zor::driver
