// Rebuilds one tile's contiguous memory image from its segments, found by its
// physical tile number.

#include <fmt/format.h>

#include <algorithm>

#include "zor/package/application.hpp"
#include "zor/package/tile_image_source.hpp"

namespace zor::package {

tl::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileImage& candidate) { return candidate.physical_tile == physical_tile; });
  if (tile == tiles.end()) return tl::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  auto source = TileImageSource::of(*this, *tile);
  if (!source) return tl::unexpected(std::move(source.error()));
  std::vector<std::uint8_t> image(source->size());
  source->copy(0, image);
  return image;
}

}  // namespace zor::package
