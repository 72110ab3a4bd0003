#include "session_pages.hpp"

#include <utility>

#include "zor/base/try.hpp"

namespace zor::driver {

Result<SessionPages> SessionPages::allocate(Platform& platform, std::span<const package::HostPage> pages) {
  auto layout = ZOR_TRY(lay_out_host_pages(pages, platform.page_size()));
  // The arena is never empty, so it always has a mapping of its own.
  auto arena = ZOR_TRY(HostBuffer::allocate(platform, layout.end == 0 ? 1 : layout.end));
  return SessionPages{std::move(arena), std::move(layout.pages)};
}

}  // namespace zor::driver
