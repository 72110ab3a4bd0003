/*
 * Builds an application by asking a callback for each tile's bytes in ascending order and giving
 * every tile its own blob and a single segment, even where two images are equal.
 */
#include "zor/writers/tile_application.hpp"

#include <utility>

#include "zor/package/constants.hpp"
#include "zor/package/digest.hpp"

namespace zor::writers {

package::Application tile_application(std::uint32_t tiles,
                                      const std::function<std::vector<std::uint8_t>(std::uint32_t)>& image) {
  package::Application result;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    package::Blob blob;
    blob.bytes = image(t);
    blob.digest = package::sha256(blob.bytes);
    package::Segment segment;
    segment.address = package::TILE_LOAD_BASE;
    segment.memory_size = static_cast<std::uint32_t>(blob.bytes.size());
    segment.file_size = segment.memory_size;
    // One blob is pushed per tile, so the tile number is also the blob's index.
    segment.blob = t;
    result.blobs.push_back(std::move(blob));
    package::TileImage tile;
    tile.physical_tile = t;
    tile.segments.push_back(segment);
    result.tiles.push_back(std::move(tile));
  }
  return result;
}

}  // namespace zor::writers
