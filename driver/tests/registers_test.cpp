// The register map's fields and the values built from them, against the values
// the device expects written.

#include "zor/driver/registers.hpp"

#include <gtest/gtest.h>

namespace zor::driver::reg {
namespace {

TEST(RegisterField, PlacesAndExtractsItsBitsOnly) {
  using Middle = Field<4, 6>;
  EXPECT_EQ(Middle::MAX, 0x3Fu);
  EXPECT_EQ(Middle::MASK, 0x3F0u);
  EXPECT_EQ(Middle::of(0x2A), 0x2A0u);
  EXPECT_EQ(Middle::of(0x7F), 0x3F0u);  // cut to six bits
  EXPECT_EQ(Middle::in(0xFFFF'F2AFu), 0x2Au);
  using Top = Field<9, 23>;
  EXPECT_EQ(Top::of(0xFFFF'FFFF), 0xFFFF'FE00u);
  EXPECT_EQ((Field<0, 32>::MAX), 0xFFFF'FFFFu);
}

TEST(RegisterMap, BuildsTheValuesTheDeviceExpects) {
  struct Row {
    const char* what;
    std::uint32_t value;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {"first autoloader start", autoloader::control::take_descriptor(0x3F), 0x10013F},
      {"second start, 64 tiles", autoloader::control::place_on_tiles(63, 0x3F), 0x7F3F},
      {"second start, 2048 tiles", autoloader::control::place_on_tiles(2047, 0x3F), 0xFFF3F},
      {"descriptor address, 4 KiB", autoloader::address::descriptor(4), 0x2001000},
      {"tile address, 4 KiB", autoloader::address::tiles(4), 0x209C004},
      {"CCSR bits cleared while loading", ccsr::CLEARED_WHILE_LOADING, 0x402},
      {"exchange buffer loading", exchange_buffer::LOADING, 0x7FFFFFA},
      {"exchange buffer 7 in operation", exchange_buffer::operational(7), 0x2},
      {"exchange buffer 8 in operation", exchange_buffer::operational(8), 0x20820A},
      {"exchange buffer 0", exchange_buffer::address(0), 0x5404},
      {"exchange buffer 8", exchange_buffer::address(8), 0x1B804},
      {"exchange buffer 15", exchange_buffer::address(15), 0x1D404},
      {"largest mark", hsp::Mark::MAX, 0xFFFF},
  };
  for (const Row& row : rows) EXPECT_EQ(row.value, row.expected) << row.what;
  EXPECT_EQ(autoloader::control::Busy::in(0x100), 1u);
  EXPECT_TRUE(hsp::is_hsp(0x302C));
  EXPECT_TRUE(hsp::is_hsp(0x3030));
  EXPECT_FALSE(hsp::is_hsp(0x302E));
}

}  // namespace
}  // namespace zor::driver::reg
