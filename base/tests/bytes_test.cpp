/*
 * Checks the little-endian helpers and the two classes built on them, mostly at the edges where a
 * field just fits or just fails to. A nine-byte counting array supplies the input for loads and
 * refused reads, while ByteWriter output is fed back through ByteReader. The reader cases also
 * show that a failure sticks.
 */
#include "zor/base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace zor::bytes {
namespace {

// Bytes 0x01 0x02 ... 0x09: every field read from them shows its byte order.
constexpr std::array<std::uint8_t, 9> COUNTING = {1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST(Bytes, LoadsLittleEndianFieldsOfEveryWidth) {
  EXPECT_EQ(load_le<std::uint8_t>(COUNTING, 0), 0x01u);
  EXPECT_EQ(load_le<std::uint16_t>(COUNTING, 1), 0x0302u);
  EXPECT_EQ(load_le<std::uint32_t>(COUNTING, 0), 0x04030201u);
  // The last offset a four-byte field can have here, since 5 + 4 is exactly the nine bytes.
  EXPECT_EQ(load_le<std::uint32_t>(COUNTING, 5), 0x09080706u);
  EXPECT_EQ(load_le<std::uint64_t>(COUNTING, 1), 0x0908070605040302u);
  static_assert(load_le<std::uint32_t>(COUNTING, 0) == 0x04030201u);
}

TEST(Bytes, StoresWhatItLoadsAndTouchesNothingElse) {
  std::array<std::uint8_t, 14> bytes{};
  store_le<std::uint32_t>(bytes, 1, 0xA1B2C3D4u);
  // Follows directly on the field at bytes 1 to 4 and fills 5 to 12, so bytes 0 and 13 must stay
  // zero.
  store_le<std::uint64_t>(bytes, 5, 0x0102030405060708u);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 14>{0, 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(load_le<std::uint32_t>(bytes, 1), 0xA1B2C3D4u);

  std::vector<std::uint8_t> appended = {0xEE};
  append_le<std::uint16_t>(appended, 0xBEEF);
  append_le<std::uint32_t>(appended, 7);
  EXPECT_EQ(appended, (std::vector<std::uint8_t>{0xEE, 0xEF, 0xBE, 7, 0, 0, 0}));
}

TEST(Bytes, ReadRefusesFieldsReachingPastTheEnd) {
  EXPECT_EQ(read_le<std::uint32_t>(COUNTING, 5), 0x09080706u);
  // Offset 6 needs ten bytes, 9 is the end itself, 10 lies beyond it, and the largest offset would
  // wrap if the width were added to it.
  for (std::size_t offset :
       {std::size_t{6}, std::size_t{9}, std::size_t{10}, std::numeric_limits<std::size_t>::max()}) {
    EXPECT_FALSE(read_le<std::uint32_t>(COUNTING, offset)) << offset;
  }
  EXPECT_FALSE(read_le<std::uint8_t>({}, 0));
  EXPECT_TRUE(fits(9, 0, 9));
  // Here 1 plus the length would wrap to 0 and seem to fit; fits compares the length with 9 - 1 =
  // 8 instead.
  EXPECT_FALSE(fits(1, std::numeric_limits<std::size_t>::max(), 9));
}

TEST(ByteReader, ReadsWhatByteWriterWrote) {
  ByteWriter out;
  out.u8(0x11);
  out.u16(0x2233);
  out.u32(0x44556677);
  out.u64(0x8899AABBCCDDEEFFull);
  out.raw(std::string_view("zor"));
  const std::vector<std::uint8_t> bytes = out.take();
  ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 3);

  ByteReader in(bytes);
  EXPECT_EQ(in.u8(), 0x11u);
  EXPECT_EQ(in.u16(), 0x2233u);
  EXPECT_EQ(in.u32(), 0x44556677u);
  EXPECT_EQ(in.u64(), 0x8899AABBCCDDEEFFull);
  const auto text = in.take(3);
  EXPECT_EQ(std::string(text.begin(), text.end()), "zor");
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_TRUE(in.ok());
}

TEST(ByteReader, OneShortReadFailsEveryLaterRead) {
  ByteReader in(std::span<const std::uint8_t>(COUNTING).first(6));
  EXPECT_EQ(in.u32(), 0x04030201u);
  EXPECT_EQ(in.u32(), 0u);  // two bytes left: refused, nothing consumed
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.u8(), 0u);  // would fit, but the reader has failed
  EXPECT_TRUE(in.take(1).empty());
  // Two bytes are still unread, but a failed reader reports none.
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_FALSE(in.ok());

  ByteReader huge(COUNTING);
  EXPECT_TRUE(huge.take(std::numeric_limits<std::size_t>::max()).empty());
  EXPECT_FALSE(huge.ok());
}

TEST(ByteReader, RefusesACountTheRemainingBytesCannotHold) {
  ByteWriter out;
  out.u32(2);
  out.u32(0xAAAAAAAA);
  out.u32(0xBBBBBBBB);
  const std::vector<std::uint8_t> bytes = out.take();

  ByteReader fits(bytes);
  // Once the count is read, 8 bytes are left, and 8 / 4 = 2 elements is just enough.
  EXPECT_EQ(fits.count(4), 2u);
  EXPECT_TRUE(fits.ok());

  ByteReader too_many(bytes);
  EXPECT_EQ(too_many.count(5), 0u);  // two elements of 5 bytes need 10, 8 are left
  EXPECT_FALSE(too_many.ok());
}

}  // namespace
}  // namespace zor::bytes
