#pragma once
// RawRegisterAccess: the Device's checked one-word accesses at a bare offset, for
// tests of the offset check itself. Everything else names a register by its
// handle; only recorded writes come in by offset (Device::write_recorded).

#include <cstdint>

#include "zor/driver/device.hpp"

namespace zor::driver::testing {

class RawRegisterAccess {
 public:
  [[nodiscard]] static Result<std::uint32_t> read(const Device& device, std::uint32_t offset) {
    return device.read_word(offset);
  }
};

}  // namespace zor::driver::testing
