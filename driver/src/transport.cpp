// Admission of a tile and its placement in the transport buffer.

#include "zor/driver/transport.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zor/driver/tile_frame.hpp"

namespace zor::driver {

namespace {

std::optional<std::uint32_t> load_base(const package::TileImage& tile) {
  std::optional<std::uint32_t> base;
  for (const package::Segment& segment : tile.segments) base = std::min(base.value_or(segment.address), segment.address);
  return base;
}

std::string optional_text(std::optional<std::uint32_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

void put_u32(std::span<std::uint8_t> memory, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) memory[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Result<AdmittedTile> admit_tile_source(const package::Application& application, const package::TileImage& tile) {
  const auto base = load_base(tile);
  if (base != frame::kSecondaryLoaderAddress) {
    return tl::unexpected(DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address {}",
                                                           tile.physical_tile, optional_text(base),
                                                           hex(frame::kSecondaryLoaderAddress))));
  }
  auto source = package::TileImageSource::of(application, tile);
  if (!source) return tl::unexpected(DriverError(std::move(source.error())));
  const std::size_t image_bytes = std::max(source->size(), frame::kMinimumImageBytes);
  const std::size_t frames = frame::frame_count(image_bytes);
  if (frames > frame::kMaxFramesPerTile) {
    const std::uint64_t reach = frame::kSecondaryLoaderAddress + frame::kMaxFramesPerTile * frame::kPayloadBytes;
    return tl::unexpected(DriverError::invalid(
        fmt::format("tile {} application image needs {} frames, but the secondary loader accepts at most {}; "
                    "image ends beyond {}",
                    tile.physical_tile, frames, frame::kMaxFramesPerTile, hex(reach))));
  }
  return AdmittedTile{*source, image_bytes};
}

Result<std::vector<std::uint8_t>> admit_tile(const package::Application& application, const package::TileImage& tile) {
  auto admitted = admit_tile_source(application, tile);
  if (!admitted) return tl::unexpected(std::move(admitted.error()));
  std::vector<std::uint8_t> image(admitted->image_bytes);
  admitted->source.copy(0, image);
  return image;
}

void TransportLayout::begin_batch() {
  if (sentinel_) {
    std::memset(memory_.data(), 0, memory_.size());
    dirty_end_ = transport::kFirstFrameOffset;
    sentinel_ = false;
  }
  std::memset(memory_.data(), 0, transport::kTableBytes);
  running_ = transport::kFirstFrameOffset;
}

Result<std::span<std::uint8_t>> TransportLayout::reserve(std::size_t entry, std::size_t image_bytes) {
  if (entry >= transport::kTilesPerBatch) {
    return tl::unexpected(DriverError::invalid(
        fmt::format("transport table entry {} beyond the {} of a batch", entry, transport::kTilesPerBatch)));
  }
  if (image_bytes == 0) return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t framed = frame::frame_count(image_bytes) * frame::kFrameBytes;
  if (framed > memory_.size() || running_ > memory_.size() - framed) {
    return tl::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  put_u32(memory_, entry * transport::kTableEntryBytes, static_cast<std::uint32_t>(running_));
  put_u32(memory_, entry * transport::kTableEntryBytes + 4, static_cast<std::uint32_t>(framed >> 10));
  const auto frames = memory_.subspan(running_, framed);
  running_ += framed;
  dirty_end_ = std::max(dirty_end_, running_);
  return frames;
}

Result<> TransportLayout::place(std::size_t entry, std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  auto frames = reserve(entry, image.size());
  if (!frames) return tl::unexpected(std::move(frames.error()));
  return frame::write_frames(physical_tile, image, *frames);
}

Result<> TransportLayout::place(std::size_t entry, std::uint32_t physical_tile, const AdmittedTile& tile) {
  auto frames = reserve(entry, tile.image_bytes);
  if (!frames) return tl::unexpected(std::move(frames.error()));
  return frame::write_frames(physical_tile, tile.source, tile.image_bytes, *frames);
}

void TransportLayout::finish_batch() {
  // Clearing only what the previous batch wrote is enough because the device
  // only ever reads the transport buffer: it never writes into it.
  if (dirty_end_ > running_) std::memset(memory_.data() + running_, 0, dirty_end_ - running_);
  dirty_end_ = running_;
}

void TransportLayout::fill_execute_sentinel() {
  std::memset(memory_.data(), 0xFF, memory_.size());
  dirty_end_ = memory_.size();
  sentinel_ = true;
}

}  // namespace zor::driver
