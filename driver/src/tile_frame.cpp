// Framing one tile image: consecutive 992-byte pieces of the image, each behind
// a header that names its index and tile and before a 0xFF trailer.

#include "tile_frame.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zor/base/bytes.hpp"
#include "zor/base/try.hpp"

namespace zor::driver::frame {

namespace {

// Every frame of an image of `image_bytes` bytes into `out`; `payload(start,
// into)` writes all 992 payload bytes of the frame that begins at image byte
// `start`, zeros past the image's end included. `out` must hold exactly the
// frames: anything else is refused and nothing is written.
template <typename Payload>
Result<> write_each_frame(std::uint32_t physical_tile, std::size_t image_bytes, std::span<std::uint8_t> out,
                          Payload&& payload) {
  if (image_bytes == 0) return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = frame_count(image_bytes);
  if (out.size() != frames * FRAME_BYTES) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("{} frames need {} bytes, not {}", frames, frames * FRAME_BYTES, out.size())));
  }
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out.data() + f * FRAME_BYTES;
    const std::span<std::uint8_t> header(frame, HEADER_BYTES);
    bytes::store_le<std::uint32_t>(header, 0, static_cast<std::uint32_t>(f));
    bytes::store_le<std::uint32_t>(header, 4, physical_tile);
    bytes::store_le<std::uint32_t>(header, 8, f + 1 == frames ? LAST_FRAME_FLAG : 0);
    bytes::store_le<std::uint32_t>(header, 12, 0);
    payload(f * PAYLOAD_BYTES, std::span(frame + HEADER_BYTES, PAYLOAD_BYTES));
    std::memset(frame + HEADER_BYTES + PAYLOAD_BYTES, TRAILER_BYTE, TRAILER_BYTES);
  }
  return {};
}

}  // namespace

Result<> write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::span<std::uint8_t> out) {
  return write_each_frame(physical_tile, image.size(), out, [&](std::size_t start, std::span<std::uint8_t> into) {
    const std::size_t length = std::min(PAYLOAD_BYTES, image.size() - start);
    std::memcpy(into.data(), image.data() + start, length);
    // The frame may land in memory that held other data, so the padding is written too.
    std::memset(into.data() + length, 0, PAYLOAD_BYTES - length);
  });
}

Result<> write_frames(std::uint32_t physical_tile, const package::TileImageSource& source, std::size_t image_bytes,
                      std::span<std::uint8_t> out) {
  // Bytes past image_bytes are past the source's end too (image_bytes is at
  // least its size): the source writes them as zeros.
  return write_each_frame(physical_tile, image_bytes, out,
                          [&](std::size_t start, std::span<std::uint8_t> into) { source.copy(start, into); });
}

}  // namespace zor::driver::frame

namespace zor::driver {

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> framed(frame::frame_count(image.size()) * frame::FRAME_BYTES);
  ZOR_TRY(frame::write_frames(physical_tile, image, framed));
  return framed;
}

}  // namespace zor::driver
