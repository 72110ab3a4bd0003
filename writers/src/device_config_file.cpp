/*
 * Builds the file in one buffer: an eight-byte signature, the count, then eight bytes for each
 * write, so three writes give 8 + 4 + 24 = 36 bytes.
 */
#include "zor/writers/device_config_file.hpp"

#include "zor/base/bytes.hpp"

namespace zor::writers {

std::vector<std::uint8_t> write_device_config(std::span<const package::DeviceConfigWrite> writes) {
  std::vector<std::uint8_t> out = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0};
  bytes::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(writes.size()));
  for (const package::DeviceConfigWrite& write : writes) {
    bytes::append_le<std::uint32_t>(out, write.offset);
    bytes::append_le<std::uint32_t>(out, write.value);
  }
  return out;
}

}  // namespace zor::writers
