#pragma once
// SessionPages: the pages of one host session: the arena that holds every host
// page and where each page lies in it. Owns the arena; movable, not copyable.
// The layout is fixed once allocated; only the bytes inside the arena change.

#include <span>

#include "host_buffer.hpp"
#include "host_page_arena.hpp"
#include "zor/driver/device.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::driver {

struct SessionPages {
  // Lays `pages` out at the platform's page size and maps an arena as long as
  // the layout (1 byte when it is empty, so there is always a mapping).
  [[nodiscard]] static Result<SessionPages> allocate(Platform& platform, std::span<const package::HostPage> pages);

  HostBuffer arena;
  HostPageMap map;
};

}  // namespace zor::driver
