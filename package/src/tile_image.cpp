// Rebuilds one tile's contiguous memory image from its segments, found by its
// physical tile number.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "zor/base/try.hpp"
#include "zor/package/application.hpp"
#include "zor/package/tile_image_source.hpp"

namespace zor::package {

std::optional<TileExtent> tile_extent(const TileImage& tile) {
  if (tile.segments.empty()) return std::nullopt;
  TileExtent extent{std::numeric_limits<std::uint32_t>::max(), 0};
  for (const Segment& segment : tile.segments) extent.load_base = std::min(extent.load_base, segment.address);
  // A second pass, because offsets need the final lowest address. Segments at 0x100 (0x10 bytes)
  // and 0x140 (0x20 bytes) give base 0x100 and 0x60 bytes, gap included. The sum is taken in 64
  // bits so it cannot wrap.
  for (const Segment& segment : tile.segments) {
    extent.bytes =
        std::max<std::uint64_t>(extent.bytes, std::uint64_t{segment.address} - extent.load_base + segment.memory_size);
  }
  return extent;
}

tl::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileImage& candidate) { return candidate.physical_tile == physical_tile; });
  if (tile == tiles.end()) return tl::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  // Fails for a tile without segments or with one outside its blob or tile memory; copy() relies
  // on these checks, as it takes the first segment unconditionally.
  auto source = ZOR_TRY(TileImageSource::of(*this, *tile));
  std::vector<std::uint8_t> image(source.size());
  source.copy(0, image);
  return image;
}

}  // namespace zor::package
