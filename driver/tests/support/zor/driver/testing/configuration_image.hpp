#pragma once
// Test helper: the bytes of a device configuration file, built from recorded
// register writes, or from a raw header for images that are meant to be wrong.

#include <cstdint>
#include <vector>

namespace zor::driver::testing {

struct RecordedWrite {
  std::uint32_t offset;
  std::uint32_t value;
};

inline void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Magic and `count`, nothing else.
inline std::vector<std::uint8_t> configuration_header(std::uint32_t count) {
  std::vector<std::uint8_t> bytes = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0};
  append_u32(bytes, count);
  return bytes;
}

inline std::vector<std::uint8_t> configuration_image(const std::vector<RecordedWrite>& writes) {
  std::vector<std::uint8_t> bytes = configuration_header(static_cast<std::uint32_t>(writes.size()));
  for (const RecordedWrite& write : writes) {
    append_u32(bytes, write.offset);
    append_u32(bytes, write.value);
  }
  return bytes;
}

}  // namespace zor::driver::testing
