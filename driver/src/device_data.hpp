#pragma once
// Words of data the driver is handed from outside (a recorded device
// configuration): read little-endian, with the driver's error for data that
// ends too early.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zor/driver/device.hpp"

namespace zor::driver {

// The little-endian u32 at `offset`, or Invalid "truncated data".
[[nodiscard]] Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace zor::driver
