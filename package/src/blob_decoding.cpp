#include "blob_decoding.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zor/package/package.capnp.h"

namespace zor::package::detail {

tl::expected<BlobBytes, PackageError> decode_blob(const EncodedBlob& blob, const DecodeBudget& budget,
                                                  ZstdBlobDecoder& decoder, BlobArena& arena) {
  switch (blob.codec) {
    case static_cast<std::uint16_t>(wire::BlobCodec::RAW): {
      if (blob.data.size() > budget.remaining()) return tl::unexpected(budget.exceeded());
      BlobBytes bytes = arena.allocate(blob.data.size());
      if (!blob.data.empty()) std::memcpy(bytes.data(), blob.data.data(), blob.data.size());
      return bytes;
    }
    case static_cast<std::uint16_t>(wire::BlobCodec::ZSTD):
      return decoder.decompress(blob.data, blob.uncompressed_size, budget, arena);
    default: return tl::unexpected(PackageError::schema_enum(blob.codec));
  }
}

std::uint64_t decoded_bytes_bound(const EncodedBlob& blob) {
  switch (blob.codec) {
    case static_cast<std::uint16_t>(wire::BlobCodec::RAW): return blob.data.size();
    case static_cast<std::uint16_t>(wire::BlobCodec::ZSTD): return blob.uncompressed_size;
    default: return 0;  // refused without decoding
  }
}

std::size_t leading_blobs_within(std::span<const EncodedBlob> blobs, std::uint64_t budget) {
  std::size_t count = 0;
  for (std::uint64_t bound = 0; count < blobs.size(); ++count) {
    const std::uint64_t more = decoded_bytes_bound(blobs[count]);
    if (more > budget - bound) break;
    bound += more;
  }
  return count;
}

namespace {

using Outcome = tl::expected<DecodedBlob, PackageError>;

// Blob `index` decoded with the budget it would have in a read one after
// another: exactly its bound, under the read's limit.
Outcome decode_and_hash(const EncodedBlob& blob, std::uint64_t limit, ZstdBlobDecoder& decoder, BlobArena& arena) {
  try {
    const DecodeBudget budget(limit, limit - std::min(limit, decoded_bytes_bound(blob)));
    auto bytes = decode_blob(blob, budget, decoder, arena);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    const Digest digest = sha256(*bytes);
    return DecodedBlob{std::move(*bytes), digest};
  } catch (const std::bad_alloc&) {
    return tl::unexpected(PackageError::io("out of memory"));
  } catch (const std::length_error&) {
    return tl::unexpected(PackageError::io("out of memory"));
  }
}

// Lowers `value` to `to`, if that is lower.
void lower_to(std::atomic<std::size_t>& value, std::size_t to) {
  std::size_t now = value.load(std::memory_order_relaxed);
  while (to < now && !value.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::vector<std::optional<Outcome>> decode_blobs_on_threads(std::span<const EncodedBlob> blobs, std::uint64_t limit,
                                                            unsigned threads) {
  std::vector<std::optional<Outcome>> outcomes(blobs.size());
  // Largest first, so that the last blob taken is a small one and no thread
  // is left decoding a large blob alone at the end.
  std::vector<std::size_t> order(blobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return decoded_bytes_bound(blobs[a]) > decoded_bytes_bound(blobs[b]);
  });
  const std::uint64_t total_bound =
      std::accumulate(blobs.begin(), blobs.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const EncodedBlob& blob) { return sum + decoded_bytes_bound(blob); });

  std::atomic<std::size_t> next{0};
  // Blobs after the first failure in list order cannot change the read's
  // outcome: they are skipped.
  std::atomic<std::size_t> first_failure{blobs.size()};
  const unsigned thread_count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(blobs.size())));
  auto work = [&] {
    ZstdBlobDecoder decoder;
    // Every thread fills regions of its own; its share of the bytes sizes them.
    BlobArena arena(total_bound / thread_count);
    for (std::size_t taken = next.fetch_add(1); taken < order.size(); taken = next.fetch_add(1)) {
      const std::size_t index = order[taken];
      if (index > first_failure.load(std::memory_order_relaxed)) continue;
      Outcome outcome = decode_and_hash(blobs[index], limit, decoder, arena);
      if (!outcome) lower_to(first_failure, index);
      outcomes[index] = std::move(outcome);
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(thread_count - 1);
    try {
      while (helpers.size() + 1 < thread_count) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running, and this one, do the work.
    }
    work();
  }  // joined: every outcome is written
  return outcomes;
}

}  // namespace zor::package::detail
