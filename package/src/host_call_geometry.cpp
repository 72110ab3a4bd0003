/*
 * Measures the image a list of slices needs and tells whether slices of one call overlap within a
 * page.
 */
#include "zor/package/host_call_geometry.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace zor::package {

namespace {
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::optional<std::uint64_t> host_image_length(std::span<const HostSlice> slices) {
  std::uint64_t length = 0;
  for (const HostSlice& slice : slices) {
    // Compared by subtraction, since the sum itself could wrap; slices at offsets 0 and 32 with
    // sizes 16 and 8 give 40.
    if (slice.size > MAX - slice.file_offset) return std::nullopt;
    length = std::max(length, slice.file_offset + slice.size);
  }
  return length;
}

bool host_call_shares_page_bytes(const HostCall& call) {
  struct Occupied {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Occupied> occupied;
  occupied.reserve(call.inputs.size() + call.outputs.size());
  auto overlaps = [&](const HostSlice& slice) {
    const std::uint64_t start = slice.page_offset;
    const std::uint64_t end = slice.size > MAX - start ? MAX : start + slice.size;
    const bool hit = std::any_of(occupied.begin(), occupied.end(), [&](const Occupied& range) {
      // Ends are exclusive, so 0 to 64 and 64 to 128 do not overlap.
      return range.page == slice.page && range.start < end && range.end > start;
    });
    occupied.push_back({slice.page, start, end});
    return hit;
  };
  // Both passes share the occupied list, so outputs are checked against inputs too.
  return std::any_of(call.inputs.begin(), call.inputs.end(), overlaps) ||
         std::any_of(call.outputs.begin(), call.outputs.end(), overlaps);
}

}  // namespace zor::package
