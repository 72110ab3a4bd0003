// The register map's handles, fields and the values built from them, against
// the offsets and values the device expects.

#include "zor/driver/registers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace zor::driver::reg {
namespace {

// Field takes the lowest bit and the width: Field<4, 6> covers bits 4 to 9, and Field<9, 23>
// reaches bit 31.
TEST(RegisterField, PlacesAndExtractsItsBitsOnly) {
  using Middle = Field<4, 6>;
  // Six bits hold at most 2^6 - 1 = 0x3F; shifted up by four, that gives the mask 0x3F0.
  EXPECT_EQ(Middle::MAX, 0x3Fu);
  EXPECT_EQ(Middle::MASK, 0x3F0u);
  EXPECT_EQ(Middle::of(0x2A), 0x2A0u);
  EXPECT_EQ(Middle::of(0x7F), 0x3F0u);  // cut to six bits
  // Bits set on either side must not leak in: 0xFFFFF2AF & 0x3F0 is 0x2A0, and shifting down by
  // four gives 0x2A.
  EXPECT_EQ(Middle::in(0xFFFF'F2AFu), 0x2Au);
  using Top = Field<9, 23>;
  EXPECT_EQ(Top::of(0xFFFF'FFFF), 0xFFFF'FE00u);
  // A full-width field is the edge case, as shifting a 32-bit one by 32 is undefined in C++. The
  // extra parentheses keep the macro from splitting its argument at the template's comma.
  EXPECT_EQ((Field<0, 32>::MAX), 0xFFFF'FFFFu);
}

TEST(RegisterMap, BuildsTheValuesTheDeviceExpects) {
  struct Row {
    const char* what;
    std::uint32_t value;
    std::uint32_t expected;
  };
  // place_on_tiles takes the last tile's index, one less than the count in the label: 63 << 9 is
  // 0x7E00, and with 0x13F that makes 0x7F3F. Exchange buffers lie 0x400 apart within 0 to 7 and
  // within 8 to 15, but 8 starts anew at 0x1B804 instead of following 7.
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
  // Busy is bit 8, the same bit that the start values above carry within their 0x13F.
  EXPECT_EQ(autoloader::control::Busy::in(0x100), 1u);
  EXPECT_TRUE(hsp::is_hsp(0x302C));
  EXPECT_TRUE(hsp::is_hsp(0x3030));
  EXPECT_FALSE(hsp::is_hsp(0x302E));
}

// A mark goes only to a mark register; a mark register is read and written as any other.
static_assert(!std::is_convertible_v<Register, MarkRegister>);
static_assert(std::is_convertible_v<MarkRegister, Register>);

TEST(RegisterMap, DescribesEachRegisterAtItsOffset) {
  struct Row {
    Register handle;
    std::uint32_t offset;
    std::string_view name;
  };
  const Row rows[] = {
      {ccsr::REGISTER, 0x2000, "CCSR"},
      {autoloader::control::REGISTER, 0x2068, "autoloader control"},
      {autoloader::address::REGISTER, 0x206C, "autoloader address"},
      {autoloader::data::REGISTER, 0x2070, "autoloader data"},
      {hsp::MARK, 0x302C, "HSP mark"},
      {hsp::ACKNOWLEDGE, 0x3030, "HSP acknowledge"},
      {host_interface::REGISTER, 0x3044, "host interface"},
      {exchange_buffer::instance(0), 0x5404, "exchange buffer 0"},
      {exchange_buffer::instance(7), 0x7004, "exchange buffer 7"},
      {exchange_buffer::instance(8), 0x1B804, "exchange buffer 8"},
      {exchange_buffer::instance(15), 0x1D404, "exchange buffer 15"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.handle.offset(), row.offset) << row.name;
    EXPECT_EQ(row.handle.name(), row.name);
    // The row holds its own copy of the handle, so the entry found is matched by name, not by
    // address.
    const Register* found = find(row.offset);
    // A null result has to end the test here, because the next line dereferences it.
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->name(), row.name);
  }
}

TEST(RegisterMap, ListsEveryRegisterOnceUnderItsOwnOffsetAndName) {
  std::set<std::uint32_t> offsets;
  std::set<std::string_view> names;
  for (const Register& known : ALL) {
    // insert reports false in its second member for a value already in the set, so a duplicate
    // fails at its second entry.
    EXPECT_TRUE(offsets.insert(known.offset()).second) << known.name();
    EXPECT_TRUE(names.insert(known.name()).second) << known.name();
    // Comparing addresses shows that find returns the entry of ALL itself, not another register
    // with the same offset.
    EXPECT_EQ(find(known.offset()), &known) << known.name();
  }
  for (std::size_t instance = 0; instance < exchange_buffer::INSTANCES; ++instance) {
    const Register& handle = exchange_buffer::instance(instance);
    EXPECT_EQ(handle.offset(), exchange_buffer::address(instance));
    EXPECT_EQ(handle.name(), fmt::format("exchange buffer {}", instance));
    // This relies on the loop above having filled the set from ALL: an instance left out of the
    // table fails here.
    EXPECT_TRUE(offsets.contains(handle.offset())) << handle.name();
  }
}

TEST(RegisterMap, FindsNoRegisterWhereTheDriverUsesNone) {
  // The offsets sit close to real ones: 0x5400 and 0x5408 surround buffer 0, 0x7404 is one step
  // past buffer 7, and 0x1D804 one past buffer 15.
  for (const std::uint32_t offset : {0x0u, 0x302Eu, 0x3034u, 0x5400u, 0x5408u, 0x7404u, 0x1D804u, 0x7FFFCu}) {
    EXPECT_EQ(find(offset), nullptr) << fmt::format("{:#x}", offset);
  }
}

}  // namespace
}  // namespace zor::driver::reg
