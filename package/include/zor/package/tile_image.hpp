#pragma once
// TileImage: the program of one physical tile, as segments of tile memory whose
// file bytes lie in the application's blobs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zor::package {

// One piece of tile memory: `memory_size` bytes at `address`, of which the first
// `file_size` come from blob `blob` at `blob_offset` and the rest are zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::size_t blob = 0;  // index into Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;  // carried unchanged; the package library does not interpret them

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;  // unique within a package
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// Where a tile's memory image lies: from its lowest segment address (`load_base`)
// to the end of the segment reaching furthest, `bytes` long.
struct TileExtent {
  std::uint32_t load_base = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const TileExtent&, const TileExtent&) = default;
};

// The extent of `tile`'s image; nothing for a tile without segments.
std::optional<TileExtent> tile_extent(const TileImage& tile);

}  // namespace zor::package
