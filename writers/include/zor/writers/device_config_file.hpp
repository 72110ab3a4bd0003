#pragma once
// Writes device configuration files: "ZORCFG1" and a zero byte, a little-endian
// u32 count, then that many pairs of u32 offset and value, in the order given.

#include <cstdint>
#include <span>
#include <vector>

#include "zor/package/device_config_write.hpp"

namespace zor::writers {

std::vector<std::uint8_t> write_device_config(std::span<const package::DeviceConfigWrite> writes);

}  // namespace zor::writers
