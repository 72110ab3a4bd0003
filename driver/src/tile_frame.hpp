#pragma once
// The tile frame: how a tile image travels to the secondary loader. An image is
// cut into 1024-byte frames, each a 16-byte header (frame index, physical tile,
// last-frame flag, zero), 992 payload bytes and a 16-byte trailer of 0xFF.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/package/tile_image_source.hpp"

namespace zor::driver::frame {

inline constexpr std::size_t FRAME_BYTES = 1024;
inline constexpr std::size_t HEADER_BYTES = 16;
inline constexpr std::size_t PAYLOAD_BYTES = 992;
inline constexpr std::size_t TRAILER_BYTES = 16;
inline constexpr std::uint32_t LAST_FRAME_FLAG = 0x8000000;
inline constexpr std::uint8_t TRAILER_BYTE = 0xFF;

// Shorter images are padded with zeros up to this length before framing.
inline constexpr std::size_t MINIMUM_IMAGE_BYTES = 0x4134;
inline constexpr std::size_t MAX_FRAMES_PER_TILE = 643;

// ceil(image_bytes / 992): the frames an image of that length needs.
constexpr std::size_t frame_count(std::size_t image_bytes) { return (image_bytes + PAYLOAD_BYTES - 1) / PAYLOAD_BYTES; }

// Writes the frames of a non-empty `image` into `out`, which must hold exactly
// frame_count(image.size()) * 1024 bytes; every byte of `out` is written.
// Anything else is refused with Invalid and nothing is written.
[[nodiscard]] Result<> write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                                    std::span<std::uint8_t> out);

// The same for the first `image_bytes` bytes of the image `source` reads, which
// past its end are zeros, taken straight from the blobs without building it.
[[nodiscard]] Result<> write_frames(std::uint32_t physical_tile, const package::TileImageSource& source,
                                    std::size_t image_bytes, std::span<std::uint8_t> out);

}  // namespace zor::driver::frame

namespace zor::driver {

// The framed form of `image` in a new array; Invalid "cannot frame empty tile image" for an empty one.
[[nodiscard]] Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                           std::span<const std::uint8_t> image);

}  // namespace zor::driver
