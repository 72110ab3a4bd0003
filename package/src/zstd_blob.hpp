#pragma once
// Decoding of zstd-compressed package blobs.

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "zor/package/error.hpp"

namespace zor::package::detail {

// Decompresses `data` (zstd frames) into at most `uncompressed_size` bytes and
// returns what it produced, which may be shorter. More output than that, or data
// that is not valid zstd, is an Io error with the decompressor's text. Memory
// grows with the output actually produced, never with `uncompressed_size`,
// which the package may state falsely.
tl::expected<std::vector<std::uint8_t>, PackageError> decompress_zstd(std::span<const std::uint8_t> data,
                                                                      std::uint64_t uncompressed_size);

}  // namespace zor::package::detail
