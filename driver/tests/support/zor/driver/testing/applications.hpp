#pragma once
// Test helper: applications built in memory for the loader, and the check that
// a tile's memory on the emulated device holds exactly a tile image.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "zor/package/application.hpp"

namespace zor::driver::testing {

// Where every loadable tile image begins, and where the emulated device keeps tile memory from.

// `size` bytes that differ from seed to seed and from byte to byte.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// Adds a blob holding `bytes` and returns its index.
inline std::size_t add_blob(package::Application& application, std::vector<std::uint8_t> bytes) {
  package::Blob blob;
  blob.digest = package::sha256(bytes);
  blob.bytes = std::move(bytes);
  application.blobs.push_back(std::move(blob));
  return application.blobs.size() - 1;
}

// A tile whose image is `image` at the secondary-loader address, from a blob of its own.
inline package::TileImage tile_with_image(package::Application& application, std::uint32_t physical_tile,
                                          std::vector<std::uint8_t> image) {
  package::Segment segment;
  segment.address = package::TILE_LOAD_BASE;
  segment.memory_size = static_cast<std::uint32_t>(image.size());
  segment.file_size = static_cast<std::uint32_t>(image.size());
  segment.blob = add_blob(application, std::move(image));
  package::TileImage tile;
  tile.physical_tile = physical_tile;
  tile.segments.push_back(segment);
  return tile;
}

// An application of tiles 0 to tile_count - 1, tile t holding image_bytes(t) bytes of pattern(…, t).
inline package::Application application_of(std::size_t tile_count,
                                           const std::function<std::size_t(std::uint32_t)>& image_bytes) {
  package::Application application;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    application.tiles.push_back(tile_with_image(application, t, pattern(image_bytes(t), t)));
  }
  return application;
}

inline package::Application application_of(std::size_t tile_count, std::size_t image_bytes = 100) {
  return application_of(tile_count, [image_bytes](std::uint32_t) { return image_bytes; });
}

// Whether `memory` (a tile's memory from 0x4C000 on) holds `image` at 0x4C010 and zero everywhere else.
inline ::testing::AssertionResult holds_image(const std::vector<std::uint8_t>& memory,
                                              const std::vector<std::uint8_t>& image) {
  constexpr std::size_t START = package::TILE_LOAD_BASE - package::TILE_MEMORY_BASE;
  if (memory.size() < START + image.size()) {
    return ::testing::AssertionFailure() << "tile memory of " << memory.size() << " bytes, image of " << image.size();
  }
  for (std::size_t i = 0; i < memory.size(); ++i) {
    const bool in_image = i >= START && i < START + image.size();
    const std::uint8_t expected = in_image ? image[i - START] : 0;
    if (memory[i] != expected) {
      return ::testing::AssertionFailure()
             << "tile memory byte " << i << " is " << int{memory[i]} << ", expected " << int{expected};
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zor::driver::testing
