#pragma once
// TileImageSource: one tile's memory image read straight from the decoded blobs,
// piece by piece, without building the image first. It borrows the application
// and its tile, which must outlive it unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "zor/package/application.hpp"

namespace zor::package {

class TileImageSource {
 public:
  // Checks `tile` as Application::tile_image does (it has segments, each stays
  // inside its blob and the tile-memory window), with the same errors and the
  // same trace event.
  [[nodiscard]] static tl::expected<TileImageSource, PackageError> of(const Application& application,
                                                                      const TileImage& tile);

  // The image's first address: the lowest segment address.
  std::uint32_t load_base() const { return load_base_; }
  // From the load base to the end of the segment reaching furthest.
  std::size_t size() const { return size_; }

  // Image bytes [offset, offset + out.size()) into `out`: file bytes in place,
  // zeros elsewhere, and zeros past the image's end. Every byte of `out` is written.
  void copy(std::size_t offset, std::span<std::uint8_t> out) const;

 private:
  TileImageSource(const Application& application, const TileImage& tile, std::uint32_t load_base, std::size_t size)
      : application_(&application), tile_(&tile), load_base_(load_base), size_(size) {}

  const Application* application_;
  const TileImage* tile_;
  std::uint32_t load_base_;
  std::size_t size_;
};

}  // namespace zor::package
