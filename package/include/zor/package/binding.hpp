#pragma once
// Binding: a named tensor (input, output or weight) and where its bytes lie in tile memory.

#include <cstdint>
#include <string>
#include <vector>

namespace zor::package {

// `size` bytes of the tensor, starting at `file_offset` in its byte string, held
// by physical tile `tile` at `tile_address`.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;  // non-empty, unique across inputs, outputs and weights
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace zor::package
