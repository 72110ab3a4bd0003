#pragma once
// Decoding of zstd-compressed package blobs.

#include <cstdint>
#include <memory>
#include <span>

#include <tl/expected.hpp>

#include "blob_arena.hpp"
#include "decode_budget.hpp"
#include "zor/package/blob_bytes.hpp"
#include "zor/package/error.hpp"

namespace zor::package::detail {

// decompress: decompresses `data` (zstd frames) as a single-shot decompression into a
// buffer of `uncompressed_size` bytes would, and returns what it produced,
// which may be shorter. More output than that, or data that is not valid zstd,
// is an Io error with the decompressor's text; more output than `budget` has
// left is budget.exceeded(). The output is taken from `arena` once, and only
// after the frames were found to fit: frames that state their size are checked
// against it, others are decoded once without keeping the output to count it.
// Frames that state no size and ask for a larger window than counting holds
// are decoded straight into storage of the most they may produce, what is left
// over given back to `arena`. A claimed size or window never makes the decoder
// allocate more than the output may reach.
//
// One ZstdBlobDecoder decodes the blobs of one read, reusing its decompression
// context from blob to blob.
class ZstdBlobDecoder {
 public:
  tl::expected<BlobBytes, PackageError> decompress(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                                   const DecodeBudget& budget, BlobArena& arena);

 private:
  struct ContextDeleter {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, ContextDeleter> context_;  // a ZSTD_DCtx, made at first use
};

}  // namespace zor::package::detail
