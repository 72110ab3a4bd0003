#pragma once
// An application of plain tiles: tile t is physical tile t, its image one
// segment at TILE_LOAD_BASE holding blob t whole. Built in memory, for
// benchmarks and tests that need many tiles of given bytes and nothing else.

#include <cstdint>
#include <functional>
#include <vector>

#include "zor/package/application.hpp"

namespace zor::writers {

// `tiles` tiles; `image(t)` gives tile t's bytes. Blob digests are computed.
package::Application tile_application(std::uint32_t tiles,
                                      const std::function<std::vector<std::uint8_t>(std::uint32_t)>& image);

}  // namespace zor::writers
