#pragma once
// TileImage: the program of one physical tile, as segments of tile memory whose
// file bytes lie in the application's blobs.

#include <cstddef>
#include <cstdint>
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

}  // namespace zor::package
