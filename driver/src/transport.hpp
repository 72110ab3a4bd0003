#pragma once
// The transport buffer through which tile images reach the secondary loader, one
// batch of 64 tiles at a time: a table of (offset, KiB) entries at the start, the
// framed tiles back to back from 0x1000, zeros everywhere else. After the last
// batch the whole buffer reads 0xFF: the execute sentinel.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/package/application.hpp"
#include "zor/package/tile_image_source.hpp"

namespace zor::driver {

namespace transport {
inline constexpr std::size_t BYTES = 0x2842000;
inline constexpr std::uint32_t BUFFER_INDEX = 0;
inline constexpr std::size_t TILES_PER_BATCH = 64;
inline constexpr std::size_t TABLE_ENTRY_BYTES = 8;
inline constexpr std::size_t TABLE_BYTES = TILES_PER_BATCH * TABLE_ENTRY_BYTES;
inline constexpr std::size_t FIRST_FRAME_OFFSET = 0x1000;
}  // namespace transport

// Admits one tile of `application`: its load base must be the secondary-loader
// address, its image must rebuild, and padded to the minimum length it must fit
// in the frames the secondary loader accepts. Returns the padded image.
[[nodiscard]] Result<std::vector<std::uint8_t>> admit_tile(const package::Application& application,
                                                           const package::TileImage& tile);

// An admitted tile as the load frames it: its image read from the blobs, and the
// padded length admit_tile's image would have.
struct AdmittedTile {
  package::TileImageSource source;
  std::size_t image_bytes;
};
// The same checks and errors as admit_tile, without building the image.
[[nodiscard]] Result<AdmittedTile> admit_tile_source(const package::Application& application,
                                                     const package::TileImage& tile);

// Lays batches out in caller-owned transport memory. Between batches it clears
// only what the previous batch wrote, so the memory handed over for each batch
// holds that batch alone, as if the whole buffer had been zeroed first. That
// holds because the device only reads the buffer; it never writes into it.
class TransportLayout {
 public:
  // `memory` must read all zero, as a new HostBuffer does.
  explicit TransportLayout(std::span<std::uint8_t> memory) : memory_(memory) {}

  // Starts a batch: an empty table, frames from 0x1000.
  void begin_batch();
  // Frames `image` of `physical_tile` into place as table entry `entry`; an
  // entry past 63 is refused with Invalid and nothing is written.
  [[nodiscard]] Result<> place(std::size_t entry, std::uint32_t physical_tile, std::span<const std::uint8_t> image);
  // The same, framing the admitted tile straight from its blobs: the bytes are
  // those placing admit_tile's image gives.
  [[nodiscard]] Result<> place(std::size_t entry, std::uint32_t physical_tile, const AdmittedTile& tile);
  // Ends a batch: zeroes what an earlier, longer batch left beyond this one.
  void finish_batch();
  // The running offset: header area plus every frame placed in this batch.
  std::size_t used() const { return running_; }

  // Every byte 0xFF. The next batch, if any, starts from a fully cleared buffer.
  void fill_execute_sentinel();

 private:
  // Table entry `entry` for the frames of an image of `image_bytes` bytes, and
  // the memory those frames go to.
  [[nodiscard]] Result<std::span<std::uint8_t>> reserve(std::size_t entry, std::size_t image_bytes);

  std::span<std::uint8_t> memory_;
  std::size_t running_ = transport::FIRST_FRAME_OFFSET;
  std::size_t dirty_end_ = transport::FIRST_FRAME_OFFSET;  // bytes from here on are zero once a batch is finished
  bool sentinel_ = false;
};

}  // namespace zor::driver
