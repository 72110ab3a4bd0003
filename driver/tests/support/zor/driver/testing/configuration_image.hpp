#pragma once
// Test helpers: device configuration files from recorded register writes, and
// bare headers for images that are meant to be wrong.

#include <cstdint>
#include <vector>

#include "zor/base/bytes.hpp"
#include "zor/package/device_config_write.hpp"
#include "zor/writers/device_config_file.hpp"

namespace zor::driver::testing {

inline std::vector<std::uint8_t> configuration_image(const std::vector<package::DeviceConfigWrite>& writes) {
  return writers::write_device_config(writes);
}

// The magic and `count`, with no writes behind them.
inline std::vector<std::uint8_t> configuration_header(std::uint32_t count) {
  std::vector<std::uint8_t> bytes = writers::write_device_config({});
  bytes::store_le<std::uint32_t>(bytes, 8, count);
  return bytes;
}

}  // namespace zor::driver::testing
