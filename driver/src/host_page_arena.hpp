#pragma once
// The host page arena's layout: every host page of a package at a page-aligned
// offset of one buffer, in the order the package lists them. The layout is fixed
// once computed; only the bytes inside the arena change.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "zor/driver/device.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::driver {

static_assert(sizeof(std::size_t) == 8, "arena offsets are 64-bit");

// Where one host page lies in the arena.
struct HostPageRange {
  std::size_t offset = 0;  // from the arena's first byte; a multiple of the page alignment
  std::size_t size = 0;    // the page's length in bytes

  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

// Page index -> range. A later page with the same index replaces the earlier one.
using HostPageMap = std::unordered_map<std::uint32_t, HostPageRange>;

struct HostPageLayout {
  HostPageMap pages;
  std::size_t end = 0;  // end of the last page laid out; the arena is this long, or 1 byte when 0
};

// Lays `pages` out in list order, each at the first multiple of `alignment` at or
// after the previous page's end. Invalid "invalid host page size" when `alignment`
// is not a power of two; Invalid "host page arena is too large" when an offset
// does not fit in 64 bits.
[[nodiscard]] Result<HostPageLayout> lay_out_host_pages(std::span<const package::HostPage> pages,
                                                        std::size_t alignment);

}  // namespace zor::driver
