// Lays host pages out one after another, each on the next alignment boundary,
// refusing any offset that would not fit in 64 bits.

#include "host_page_arena.hpp"

#include <bit>
#include <limits>

namespace zor::driver {

namespace {

DriverError too_large() { return DriverError::invalid("host page arena is too large"); }

bool add_overflows(std::size_t a, std::size_t b) { return b > std::numeric_limits<std::size_t>::max() - a; }

}  // namespace

Result<HostPageLayout> lay_out_host_pages(std::span<const package::HostPage> pages, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) return tl::unexpected(DriverError::invalid("invalid host page size"));
  HostPageLayout layout;
  std::size_t offset = 0;
  for (const package::HostPage& page : pages) {
    if (add_overflows(offset, alignment - 1)) return tl::unexpected(too_large());
    offset = (offset + alignment - 1) & ~(alignment - 1);
    // A repeated index keeps the later range; the earlier page's space stays reserved.
    layout.pages.insert_or_assign(page.index, HostPageRange{offset, page.size});
    if (add_overflows(offset, page.size)) return tl::unexpected(too_large());
    offset += page.size;
  }
  layout.end = offset;
  return layout;
}

}  // namespace zor::driver
