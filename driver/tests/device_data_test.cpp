/*
 * Checks that read_u32 builds a little-endian word from any byte offset, aligned or not, and fails
 * with one fixed error when fewer than four bytes remain.
 */
#include "device_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zor::driver {
namespace {

TEST(ReadU32, ReadsLittleEndianWordsInsideTheBytes) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(read_u32(bytes, 0), 0x04030201u);
  EXPECT_EQ(read_u32(bytes, 1), 0x05040302u);
  const std::string truncated = DriverError::invalid("truncated data").debug();
  // Offset 2 leaves three bytes; the largest offset would wrap an end computed as offset + 4.
  for (std::size_t offset : {std::size_t{2}, std::size_t{5}, std::size_t{6}, std::numeric_limits<std::size_t>::max()}) {
    auto word = read_u32(bytes, offset);
    ASSERT_FALSE(word) << offset;
    EXPECT_EQ(word.error().debug(), truncated);
  }
  EXPECT_FALSE(read_u32({}, 0));
}

}  // namespace
}  // namespace zor::driver
