#pragma once
// Writes packages made to cost a reader far more than their size: small
// messages whose lists or shared pointers multiply the work of following them,
// and a zstd blob that decodes to vastly more than the package holds. Every one
// carries a header the reader accepts, so the read gets as far as the trap.

#include <cstdint>
#include <vector>

namespace zor::writers {

// Lists of the root struct that the reader copies element by element.
enum class RootList { Tiles, EntryPoints, DeviceConfigWrites };

// `count` structs of no bytes at all in one list of the root: the message
// stays a few words long whatever the count (up to 2^29 - 1).
std::vector<std::uint8_t> write_empty_struct_list_package(RootList list, std::uint32_t count);

// `tiles` tiles whose segment pointers all point at one list of `segments`
// segments: each tile reads the whole list again.
std::vector<std::uint8_t> write_shared_segment_list_package(std::uint32_t tiles, std::uint32_t segments);

// zstd data of RLE blocks that decode to `decoded_bytes` zeros (a multiple of
// 128 KiB), in one frame that states no content size; four bytes per 128 KiB.
std::vector<std::uint8_t> write_zstd_zero_frame(std::uint64_t decoded_bytes);

// A package whose one blob holds write_zstd_zero_frame(decoded_bytes) and
// claims `uncompressed_size` bytes.
std::vector<std::uint8_t> write_zstd_bomb_package(std::uint64_t decoded_bytes, std::uint64_t uncompressed_size);

// The same with `blobs` such blobs, one after another, for a reader that
// decodes several at once.
std::vector<std::uint8_t> write_zstd_bombs_package(std::uint32_t blobs, std::uint64_t decoded_bytes,
                                                   std::uint64_t uncompressed_size);

}  // namespace zor::writers
