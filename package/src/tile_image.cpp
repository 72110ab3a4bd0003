// Rebuilds one tile's contiguous memory image from its segments: the image starts
// at the lowest segment address and ends where the furthest-reaching segment
// ends; file bytes are copied straight from the decoded blobs, the rest is zero.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "zor/base/bytes.hpp"
#include "zor/log/log.hpp"
#include "zor/package/application.hpp"

namespace zor::package {

namespace {

// The conditions under which every copy stays inside its blob and the image
// stays inside the tile-memory window. validate() guarantees them; they are
// checked again so that an application that skipped it cannot cause harm.
bool segment_is_safe(const Segment& segment, const std::vector<Blob>& blobs) {
  const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
  if (segment.address < TILE_MEMORY_BASE || end > TILE_MEMORY_END) return false;
  if (segment.file_size > segment.memory_size || segment.blob >= blobs.size()) return false;
  const std::uint64_t blob_size = blobs[segment.blob].bytes.size();
  return bytes::fits(segment.blob_offset, segment.file_size, blob_size);
}

}  // namespace

std::optional<TileExtent> tile_extent(const TileImage& tile) {
  if (tile.segments.empty()) return std::nullopt;
  TileExtent extent{std::numeric_limits<std::uint32_t>::max(), 0};
  for (const Segment& segment : tile.segments) extent.load_base = std::min(extent.load_base, segment.address);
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
  if (tile->segments.empty()) return tl::unexpected(PackageError::invalid("tile has no loadable segments"));
  for (const Segment& segment : tile->segments) {
    if (!segment_is_safe(segment, blobs)) {
      return tl::unexpected(PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
    }
  }

  // Every segment lies inside the tile-memory window, so the image is shorter than 4 GiB.
  const TileExtent extent = *tile_extent(*tile);
  const std::uint32_t load_base = extent.load_base;
  const auto image_bytes = static_cast<std::uint32_t>(extent.bytes);

  std::vector<std::uint8_t> image(image_bytes, 0);
  ZOR_EVENT(log::Level::Trace, "zor_package", "reconstructing tile image",
            {"physical_tile", std::uint64_t{physical_tile}}, {"load_base", fmt::format("0x{:x}", load_base)},
            {"image_bytes", std::uint64_t{image_bytes}});

  for (const Segment& segment : tile->segments) {
    if (segment.file_size == 0) continue;
    const std::uint8_t* source = blobs[segment.blob].bytes.data() + segment.blob_offset;
    std::memcpy(image.data() + (segment.address - load_base), source, segment.file_size);
  }
  return image;
}

}  // namespace zor::package
