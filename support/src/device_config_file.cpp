/*
 * Serializes offset and value pairs into a binary image: an eight-byte tag, a count, then eight
 * bytes a pair in the order given, so two pairs take 28 bytes.
 */
#include "zor/support/device_config_file.hpp"

namespace zor::support {

namespace {
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Shifting gives little-endian bytes on any host: 0x302C becomes 2C 30 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

std::vector<std::uint8_t> write_device_config(std::span<const package::DeviceConfigWrite> writes) {
  std::vector<std::uint8_t> out = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0};
  put_u32(out, static_cast<std::uint32_t>(writes.size()));
  for (const package::DeviceConfigWrite& write : writes) {
    put_u32(out, write.offset);
    put_u32(out, write.value);
  }
  return out;
}

}  // namespace zor::support
