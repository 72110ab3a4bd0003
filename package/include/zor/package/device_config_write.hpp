#pragma once
// DeviceConfigWrite: one configuration-space write, applied in list order after loading.

#include <cstdint>

namespace zor::package {

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // a multiple of 4, unique within a package
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

}  // namespace zor::package
