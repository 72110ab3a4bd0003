// Framing one tile image: consecutive 992-byte pieces of the image, each behind
// a header that names its index and tile and before a 0xFF trailer.

#include "zor/driver/tile_frame.hpp"

#include <algorithm>
#include <cstring>

#include "zor/base/bytes.hpp"

namespace zor::driver::frame {

void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::span<std::uint8_t> out) {
  const std::size_t frames = frame_count(image.size());
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out.data() + f * FRAME_BYTES;
    const std::span<std::uint8_t> header(frame, HEADER_BYTES);
    bytes::store_le<std::uint32_t>(header, 0, static_cast<std::uint32_t>(f));
    bytes::store_le<std::uint32_t>(header, 4, physical_tile);
    bytes::store_le<std::uint32_t>(header, 8, f + 1 == frames ? LAST_FRAME_FLAG : 0);
    bytes::store_le<std::uint32_t>(header, 12, 0);
    const std::size_t start = f * PAYLOAD_BYTES;
    const std::size_t length = std::min(PAYLOAD_BYTES, image.size() - start);
    std::memcpy(frame + HEADER_BYTES, image.data() + start, length);
    // The frame may land in memory that held other data, so the padding is written too.
    std::memset(frame + HEADER_BYTES + length, 0, PAYLOAD_BYTES - length);
    std::memset(frame + HEADER_BYTES + PAYLOAD_BYTES, TRAILER_BYTE, TRAILER_BYTES);
  }
}

}  // namespace zor::driver::frame

namespace zor::driver {

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> framed(frame::frame_count(image.size()) * frame::FRAME_BYTES);
  frame::write_frames(physical_tile, image, framed);
  return framed;
}

}  // namespace zor::driver
