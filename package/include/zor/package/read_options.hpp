#pragma once
// ReadOptions: what one Application::read may take on beyond the bytes of its
// source.

#include <cstdint>

#include "zor/package/constants.hpp"

namespace zor::package {

// The most tiles a device has, and so the most one load can fill.
inline constexpr std::uint32_t MAX_TILES = 2048;

struct ReadOptions {
  // Total bytes of the decoded blobs of one read, whatever their codec. Past it
  // the read fails before allocating more. The default is every byte a load can
  // ever place on a device: MAX_TILES tiles of tile memory.
  std::uint64_t decoded_bytes_limit = std::uint64_t{MAX_TILES} * TILE_MEMORY_SIZE;
  // Threads that decode, check and hash the blobs, the calling thread one of
  // them; 0 is one per core. With 1 the read starts no thread. The result and
  // every error are the same whatever the number.
  unsigned threads = 1;
};

}  // namespace zor::package
