#pragma once
// Decoding one package blob, and many of them on several threads at once.
//
// A blob's outcome depends on its own bytes and on how much of the read's
// decoded-bytes budget is left when it is decoded; nothing else. The threaded
// decoding relies on that: it gives each blob exactly the budget it would have
// in a read of one blob after another, so that every outcome, error text
// included, is the one that read finds.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "blob_arena.hpp"
#include "decode_budget.hpp"
#include "zor/package/blob_bytes.hpp"
#include "zor/package/digest.hpp"
#include "zor/package/error.hpp"
#include "zstd_blob.hpp"

namespace zor::package::detail {

// One blob as the message stores it.
struct EncodedBlob {
  std::span<const std::uint8_t> data;
  std::uint16_t codec = 0;  // the wire's BlobCodec, possibly one this reader does not know
  std::uint64_t uncompressed_size = 0;
};

// A blob decoded and hashed, not yet compared with its stored digest.
struct DecodedBlob {
  BlobBytes bytes;
  Digest digest{};
};

// Decodes `blob` within what `budget` has left, taking its storage from
// `arena`. Errors: the budget's exceeded(), an unknown codec, zstd's own.
// Throws std::bad_alloc when storage cannot be had.
tl::expected<BlobBytes, PackageError> decode_blob(const EncodedBlob& blob, const DecodeBudget& budget,
                                                  ZstdBlobDecoder& decoder, BlobArena& arena);

// The most bytes `blob` may decode to: what it stores for a raw blob, what it
// states for a zstd one. A read that has at least this much budget left when it
// reaches the blob decodes it as it would with any larger budget.
std::uint64_t decoded_bytes_bound(const EncodedBlob& blob);

// How many of the leading `blobs` fit `budget` together by their
// decoded_bytes_bound: each of them, decoded in any order, still has at least
// its bound left, as when they are decoded one after another.
std::size_t leading_blobs_within(std::span<const EncodedBlob> blobs, std::uint64_t budget);

// Decodes and hashes `blobs` on `threads` threads, the caller's one of them,
// largest first. Blob k is given a budget of exactly decoded_bytes_bound(k)
// under `limit`, so the caller must pass only blobs whose bounds fit the budget
// together: then no blob allocates past the limit, and each has what a read
// one after another would leave it. One outcome per blob, in list order; an
// outcome is left empty only after a blob before it failed. Running out of
// memory is an Io error "out of memory", as for a read on one thread.
std::vector<std::optional<tl::expected<DecodedBlob, PackageError>>> decode_blobs_on_threads(
    std::span<const EncodedBlob> blobs, std::uint64_t limit, unsigned threads);

}  // namespace zor::package::detail
