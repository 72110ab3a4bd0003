#pragma once
// EntryPoint: a named command of the application, carried unchanged and covered by the build digest.

#include <cstdint>
#include <string>

namespace zor::package {

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;  // 0 for none

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

}  // namespace zor::package
