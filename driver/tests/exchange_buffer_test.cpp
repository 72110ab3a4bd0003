// The exchange-buffer register addresses and control values, and the guard that
// holds the registers in their loading state for the length of a scope.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exchange_buffer.hpp"
#include "zor/driver/testing/emulated_device_test.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::driver {
namespace {

using emulator::Emulator;
using Lines = std::vector<std::string>;

// Two runs of eight, each stepping by 0x400, with a jump between instances 7 and 8: 0x5404 + 7 *
// 0x400 is 0x7004, but the next address is 0x1B804. The fixture also takes its expected store
// order from this table.
constexpr std::uint32_t OFFSETS[16] = {0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,  0x6C04,  0x7004,
                                       0x1B804, 0x1BC04, 0x1C004, 0x1C404, 0x1C804, 0x1CC04, 0x1D004, 0x1D404};

TEST(ExchangeBufferRegisters, AddressesOfAllSixteenInstances) {
  for (std::size_t instance = 0; instance < 16; ++instance) EXPECT_EQ(xb::address(instance), OFFSETS[instance]);
}

// The low six bits of the id are placed at bits 3, 9, 15 and 21, and bit 1 is set whatever the id.
// For id 1 that is 0x8 + 0x200 + 0x8000 + 0x200000 + 0x2 = 0x20820A. Higher id bits are dropped,
// so 64 acts as 0 and 0xFFFFFFC1 as 1.
TEST(ExchangeBufferRegisters, ControlValueRepeatsTheSixBitRequestId) {
  EXPECT_EQ(xb::control(0), 0x2u);
  EXPECT_EQ(xb::control(1), 0x20820Au);
  EXPECT_EQ(xb::control(63), 0x7FFFFFAu);
  EXPECT_EQ(xb::control(64), 0x2u);
  EXPECT_EQ(xb::control(0xFFFFFFC1), 0x20820Au);
}

class ExchangeBufferGuardTest : public testing::EmulatedDeviceTest {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    // Starting from all ones makes each bit that engaging clears visible: 0xFFFFFFFF becomes
    // 0xFFFFFBFD, which is bits 1 and 10 gone.
    emulator.device().set_reg(0x2000, 0xFFFFFFFF);
  }
  // Runs after the test body's locals are destroyed, so the accesses made by a guard's destructor
  // are covered too.
  void TearDown() override { EXPECT_EQ(emulator.violations(), Lines{}); }
  static Lines stores(std::size_t first, std::size_t last, std::uint32_t value) {
    Lines lines;
    for (std::size_t i = first; i <= last; ++i) lines.push_back(fmt::format("store {:#x} {:#x}", OFFSETS[i], value));
    return lines;
  }
  // The order matters as much as the values: instances 0 to 7 get the control value of id 0,
  // instances 8 to 15 that of id 1, and only then is the saved value stored to 0x2000 and read
  // back.
  static Lines restore_all_accesses() {
    Lines lines = stores(0, 7, 0x2);
    for (const auto& line : stores(8, 15, 0x20820A)) lines.push_back(line);
    lines.push_back("store 0x2000 0xffffffff");
    lines.push_back("load 0x2000 0xffffffff");
    return lines;
  }
  Lines registers() {
    Lines lines;
    for (std::uint32_t offset : OFFSETS) lines.push_back(fmt::format("{:#x}", emulator.device().reg(offset)));
    lines.push_back(fmt::format("{:#x}", emulator.device().reg(0x2000)));
    return lines;
  }
};

TEST_F(ExchangeBufferGuardTest, EngagesTheLoadingStateAndRestoresTwice) {
  {
    auto guard = ExchangeBufferGuard::engage(*device);
    ASSERT_TRUE(guard) << guard.error().debug();
    EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);
    Lines expected = {"load 0x2000 0xffffffff"};
    for (const auto& line : stores(0, 15, 0x7FFFFFA)) expected.push_back(line);
    expected.push_back("store 0x2000 0xfffffbfd");
    expected.push_back("load 0x2000 0xfffffbfd");
    EXPECT_EQ(accesses(), expected);

    emulator.clear_log();
    // The primary restore covers instances 0 to 7 only. Instance 8 and register 0x2000 must still
    // hold their loading values afterwards.
    ASSERT_TRUE(guard->restore_primary());
    EXPECT_EQ(accesses(), stores(0, 7, 0x2));
    EXPECT_EQ(emulator.device().reg(0x1B804), 0x7FFFFFAu);
    EXPECT_EQ(emulator.device().reg(0x2000), 0xFFFFFBFDu);

    emulator.clear_log();
    ASSERT_TRUE(guard->restore_all());
    EXPECT_EQ(accesses(), restore_all_accesses());
    // Emptied as the last step in the scope, so the log checked below holds nothing but the
    // destructor's accesses.
    emulator.clear_log();
  }
  // The guard going restores once more, to the same values.
  EXPECT_EQ(accesses(), restore_all_accesses());
  Lines expected = Lines(8, "0x2");
  for (int i = 0; i < 8; ++i) expected.push_back("0x20820a");
  expected.push_back("0xffffffff");
  EXPECT_EQ(registers(), expected);
}

TEST_F(ExchangeBufferGuardTest, RestoresWhenItsScopeIsLeftEarly) {
  // Exactly the two bits that engaging clears, so the loading value is 0 and the restored value
  // can't be mistaken for it.
  emulator.device().set_reg(0x2000, 0x402);
  {
    auto guard = ExchangeBufferGuard::engage(*device);
    ASSERT_TRUE(guard);
    EXPECT_EQ(emulator.device().reg(0x2000), 0u);
    auto moved = std::move(*guard);  // only the guard that holds the registers restores them
    // Both calls on the moved-from guard must fail without touching a register, which an unchanged
    // log length shows.
    const std::size_t before = accesses().size();
    EXPECT_EQ(guard->restore_primary().error(), DriverError::invalid("exchange-buffer guard was moved from"));
    EXPECT_EQ(guard->restore_all().error(), DriverError::invalid("exchange-buffer guard was moved from"));
    EXPECT_EQ(accesses().size(), before);
  }
  EXPECT_EQ(emulator.device().reg(0x2000), 0x402u);
  EXPECT_EQ(emulator.device().reg(0x5404), 0x2u);
  EXPECT_EQ(emulator.device().reg(0x1D404), 0x20820Au);
  // Counts both guards' destructors: had the moved-from one restored as well, there would be three
  // stores.
  std::size_t ccsr_stores = 0;
  for (const auto& line : accesses()) ccsr_stores += line.starts_with("store 0x2000 ");
  EXPECT_EQ(ccsr_stores, 2u);  // cleared once, restored once
}

}  // namespace
}  // namespace zor::driver
