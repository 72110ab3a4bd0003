/*
 * Decodes a little-endian word at an offset, turning a read that finds too few bytes into an
 * Invalid error.
 */
#include "device_data.hpp"

#include "zor/base/bytes.hpp"

namespace zor::driver {

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const std::optional<std::uint32_t> word = bytes::read_le<std::uint32_t>(bytes, offset);
  if (!word) return tl::unexpected(DriverError::invalid("truncated data"));
  return *word;
}

}  // namespace zor::driver
