// Admission of a tile and its placement in the transport buffer.

#include "transport.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "tile_frame.hpp"
#include "zor/base/bytes.hpp"
#include "zor/base/try.hpp"
#include "zor/package/constants.hpp"

namespace zor::driver {

namespace {

// Empty when the tile has no extent, which the caller treats like a wrong base.
std::optional<std::uint32_t> load_base(const package::TileImage& tile) {
  const std::optional<package::TileExtent> extent = package::tile_extent(tile);
  return extent ? std::optional(extent->load_base) : std::nullopt;
}

std::string optional_text(std::optional<std::uint32_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

Result<AdmittedTile> admit_tile_source(const package::Application& application, const package::TileImage& tile) {
  const auto base = load_base(tile);
  // An empty optional never equals a value, so a tile without an extent is refused here too and
  // shows up as None in the message.
  if (base != package::TILE_LOAD_BASE) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address {}", tile.physical_tile,
                                         optional_text(base), hex_address(package::TILE_LOAD_BASE))));
  }
  auto source = ZOR_TRY(package::TileImageSource::of(application, tile));
  // A short image is raised to 0x4134 (16692) bytes, so the smallest admitted tile takes 17
  // frames: 16 would carry only 15872 bytes.
  const std::size_t image_bytes = std::max(source.size(), frame::MINIMUM_IMAGE_BYTES);
  const std::size_t frames = frame::frame_count(image_bytes);
  // 643 frames of 992 bytes carry 637856 bytes; one byte more needs a 644th frame and is refused.
  if (frames > frame::MAX_FRAMES_PER_TILE) {
    const std::uint64_t reach = package::TILE_LOAD_BASE + frame::MAX_FRAMES_PER_TILE * frame::PAYLOAD_BYTES;
    return tl::unexpected(DriverError::invalid(
        fmt::format("tile {} application image needs {} frames, but the secondary loader accepts at most {}; "
                    "image ends beyond {}",
                    tile.physical_tile, frames, frame::MAX_FRAMES_PER_TILE, hex_address(reach))));
  }
  return AdmittedTile{source, image_bytes};
}

Result<std::vector<std::uint8_t>> admit_tile(const package::Application& application, const package::TileImage& tile) {
  auto admitted = ZOR_TRY(admit_tile_source(application, tile));
  std::vector<std::uint8_t> image(admitted.image_bytes);
  admitted.source.copy(0, image);
  return image;
}

void TransportLayout::begin_batch() {
  // The sentinel left 0xFF everywhere, including the gap between table and frames that a normal
  // batch never touches, so a partial clear would not do.
  if (sentinel_) {
    std::memset(memory_.data(), 0, memory_.size());
    dirty_end_ = transport::FIRST_FRAME_OFFSET;
    sentinel_ = false;
  }
  // Entries of the previous batch must go: a batch of three tiles leaves the other 61 entries
  // zero.
  std::memset(memory_.data(), 0, transport::TABLE_BYTES);
  running_ = transport::FIRST_FRAME_OFFSET;
}

Result<std::span<std::uint8_t>> TransportLayout::reserve(std::size_t entry, std::size_t image_bytes) {
  if (entry >= transport::TILES_PER_BATCH) {
    return tl::unexpected(DriverError::invalid(
        fmt::format("transport table entry {} beyond the {} of a batch", entry, transport::TILES_PER_BATCH)));
  }
  if (image_bytes == 0) return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t framed = frame::frame_count(image_bytes) * frame::FRAME_BYTES;
  // The first test keeps the subtraction in the second from wrapping below zero. Both come before
  // the table write, so a refused tile leaves no entry behind.
  if (framed > memory_.size() || running_ > memory_.size() - framed) {
    return tl::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  // A frame is exactly 1 KiB, so the second word equals the frame count. Two minimum tiles give
  // (0x1000, 17) and (0x5400, 17), and the next would start at 0x9800.
  bytes::store_le<std::uint32_t>(memory_, entry * transport::TABLE_ENTRY_BYTES, static_cast<std::uint32_t>(running_));
  bytes::store_le<std::uint32_t>(memory_, entry * transport::TABLE_ENTRY_BYTES + 4,
                                 static_cast<std::uint32_t>(framed >> 10));
  const auto frames = memory_.subspan(running_, framed);
  running_ += framed;
  dirty_end_ = std::max(dirty_end_, running_);
  return frames;
}

Result<> TransportLayout::place(std::size_t entry, std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  // reserve refuses an empty image and returns a span of exactly the needed frames, which are the
  // two conditions write_frames checks.
  auto frames = ZOR_TRY(reserve(entry, image.size()));
  return frame::write_frames(physical_tile, image, frames);
}

Result<> TransportLayout::place(std::size_t entry, std::uint32_t physical_tile, const AdmittedTile& tile) {
  auto frames = ZOR_TRY(reserve(entry, tile.image_bytes));
  return frame::write_frames(physical_tile, tile.source, tile.image_bytes, frames);
}

void TransportLayout::finish_batch() {
  // Clearing only what the previous batch wrote is enough because the device
  // only ever reads the transport buffer: it never writes into it.
  if (dirty_end_ > running_) std::memset(memory_.data() + running_, 0, dirty_end_ - running_);
  dirty_end_ = running_;
}

void TransportLayout::fill_execute_sentinel() {
  std::memset(memory_.data(), 0xFF, memory_.size());
  // The whole buffer now counts as written; begin_batch resets this when it clears everything.
  dirty_end_ = memory_.size();
  sentinel_ = true;
}

}  // namespace zor::driver
