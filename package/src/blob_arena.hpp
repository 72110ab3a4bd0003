#pragma once
// BlobArena: the storage of one read's decoded blobs, handed out uninitialised
// for the decoder to write once.
//
// Touching fresh memory one 4 KiB page at a time is most of what keeping
// decoded blobs costs, so large blobs are placed one after another in regions
// mapped for them and advised to use huge pages; small ones get heap storage
// of their own, so that a small package never costs a whole huge page. Every
// BlobBytes keeps its region alive.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zor/package/blob_bytes.hpp"

namespace zor::package::detail {

class BlobArena {
 public:
  // Blobs below this size get heap storage of their own.
  static constexpr std::size_t SHARED_FROM_BYTES = std::size_t{64} << 10;
  // A region is a multiple of this, at an address aligned to it.
  static constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;  // HugePageMemory's
  // The most a region is made larger than its first blob needs.
  static constexpr std::size_t REGION_BYTES = std::size_t{64} << 20;

  // `expected_bytes`: how many bytes the read's blobs are likely to need in
  // all; only the regions' sizes follow it, so a wrong guess costs address
  // space, never memory.
  explicit BlobArena(std::uint64_t expected_bytes) : expected_(expected_bytes) {}

  // Storage for `size` bytes, not yet written. Throws std::bad_alloc.
  BlobBytes allocate(std::size_t size);

  // Shrinks `latest`, the storage allocate() handed out last, to its first
  // `size` bytes; in a region, the bytes after them go to the next blobs. For
  // storage allocated as an upper bound and filled with fewer bytes.
  void shrink_latest(BlobBytes& latest, std::size_t size);

 private:
  struct Region;
  std::shared_ptr<Region> region_;  // the region new blobs go to, if any
  std::size_t used_ = 0;            // its bytes handed out
  std::uint64_t expected_;          // bytes still expected
};

}  // namespace zor::package::detail
