// A tile image is its segments' file bytes at their addresses over zeros; a
// piece of it is the zeros, then each segment's overlap with the piece in
// segment order, so that the result is what the whole image holds there.

#include "zor/package/tile_image_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "zor/log/log.hpp"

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
  return segment.blob_offset <= blob_size && segment.file_size <= blob_size - segment.blob_offset;
}

}  // namespace

tl::expected<TileImageSource, PackageError> TileImageSource::of(const Application& application, const TileImage& tile) {
  if (tile.segments.empty()) return tl::unexpected(PackageError::invalid("tile has no loadable segments"));
  for (const Segment& segment : tile.segments) {
    if (!segment_is_safe(segment, application.blobs)) {
      return tl::unexpected(PackageError::invalid(fmt::format("invalid segment on tile {}", tile.physical_tile)));
    }
  }

  std::uint32_t load_base = std::numeric_limits<std::uint32_t>::max();
  for (const Segment& segment : tile.segments) load_base = std::min(load_base, segment.address);
  std::uint32_t image_bytes = 0;
  for (const Segment& segment : tile.segments) {
    image_bytes = std::max(image_bytes, static_cast<std::uint32_t>(segment.address - load_base + segment.memory_size));
  }
  ZOR_EVENT(log::Level::Trace, "zor_package", "reconstructing tile image",
            {"physical_tile", std::uint64_t{tile.physical_tile}}, {"load_base", fmt::format("0x{:x}", load_base)},
            {"image_bytes", std::uint64_t{image_bytes}});
  return TileImageSource(application, tile, load_base, image_bytes);
}

void TileImageSource::copy(std::size_t offset, std::span<std::uint8_t> out) const {
  const std::size_t end = offset + out.size();
  // The common piece lies inside the file bytes of a tile's only segment: one
  // copy, no zeros first.
  const Segment& only = tile_->segments.front();
  const std::size_t only_first = only.address - load_base_;
  const bool covered =
      tile_->segments.size() == 1 && only_first <= offset && end <= only_first + std::size_t{only.file_size};
  if (!covered) std::memset(out.data(), 0, out.size());
  for (const Segment& segment : tile_->segments) {
    const std::size_t first = segment.address - load_base_;
    const std::size_t from = std::max(first, offset);
    const std::size_t to = std::min(first + std::size_t{segment.file_size}, end);
    if (from >= to) continue;
    const std::uint8_t* source = application_->blobs[segment.blob].bytes.data() + segment.blob_offset;
    std::memcpy(out.data() + (from - offset), source + (from - first), to - from);
  }
}

}  // namespace zor::package
