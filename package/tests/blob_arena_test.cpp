/*
 * Checks where the arena puts blobs by comparing raw addresses: a blob shares a region when it
 * starts at the next 64-byte boundary after the one before it. The tests vary the expected total
 * given to the arena and the blob sizes, then cover a full region, blobs that outlive the arena,
 * and storage given back after an oversized request. Filling blobs with known bytes shows that
 * they are writable and do not overlap.
 */
#include "blob_arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace zor::package::detail {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::uintptr_t address(const BlobBytes& bytes) { return reinterpret_cast<std::uintptr_t>(bytes.data()); }

// Whether `b` was placed in the same region right after `a`.
bool follows(const BlobBytes& a, const BlobBytes& b) { return address(b) == address(a) + (a.size() + 63) / 64 * 64; }

TEST(BlobArena, LargeBlobsShareAlignedRegions) {
  struct Case {
    const char* what;
    std::uint64_t expected;
    std::vector<std::size_t> sizes;
    bool shared;  // whether each blob after the first follows the one before it
  };
  // In the first row the second blob is 524289 bytes and takes 524352 once rounded up to 64, so
  // the 3-byte blob is expected at that distance from it. The other rows vary the guess and the
  // sizes on either side of sharing.
  const Case cases[] = {
      {"a package's worth of large blobs", 64 * MiB, {512 * KiB, 512 * KiB + 1, 3, 1 * MiB}, true},
      {"no guess, but blobs as large as a huge page", 0, {2 * MiB, 2 * MiB}, false},
      {"a guess far above the truth", std::uint64_t{1} << 40, {100 * KiB, 100 * KiB}, true},
      {"small blobs of a small package", 300 * KiB, {100 * KiB, 100 * KiB, 100 * KiB}, false},
      {"blobs below the sharing size", 64 * MiB, {1 * KiB, 1 * KiB}, false},
  };
  for (const Case& c : cases) {
    BlobArena arena(c.expected);
    std::vector<BlobBytes> blobs;
    for (std::size_t size : c.sizes) {
      blobs.push_back(arena.allocate(size));
      ASSERT_EQ(blobs.back().size(), size) << c.what;
      // The size is read after `push_back`, so blobs are filled with 1, 2, 3 and so on. The
      // contents are compared only after all are written, which would expose one blob overwriting
      // another.
      std::memset(blobs.back().data(), static_cast<int>(blobs.size()), size);  // every byte is writable
    }
    if (c.shared) {
      EXPECT_EQ(address(blobs[0]) % BlobArena::HUGE_PAGE_BYTES, 0u) << c.what;
    }
    for (std::size_t i = 1; i < blobs.size(); ++i) EXPECT_EQ(follows(blobs[i - 1], blobs[i]), c.shared) << c.what;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      EXPECT_EQ(blobs[i], std::vector<std::uint8_t>(c.sizes[i], static_cast<std::uint8_t>(i + 1))) << c.what;
    }
  }
}

TEST(BlobArena, AFullRegionIsFollowedByANewOne) {
  BlobArena arena(BlobArena::REGION_BYTES + 8 * MiB);
  // At most 64 bytes of the region remain after this, too few for the next 1 MiB.
  const BlobBytes filling = arena.allocate(BlobArena::REGION_BYTES - 64);
  const BlobBytes next = arena.allocate(1 * MiB);
  EXPECT_FALSE(follows(filling, next));
  EXPECT_EQ(address(next) % BlobArena::HUGE_PAGE_BYTES, 0u);
  const BlobBytes after = arena.allocate(1 * MiB);
  EXPECT_TRUE(follows(next, after));
}

TEST(BlobArena, ABlobKeepsItsRegionAfterTheArenaAndItsNeighboursAreGone) {
  // An optional lets the test destroy the blob at a chosen moment, after copying it, to show that
  // the copy does not depend on the region.
  std::optional<BlobBytes> kept;
  {
    BlobArena arena(8 * MiB);
    BlobBytes first = arena.allocate(1 * MiB);
    kept = arena.allocate(1 * MiB);
    BlobBytes last = arena.allocate(1 * MiB);
    ASSERT_TRUE(follows(first, *kept));
    std::memset(kept->data(), 0x5a, kept->size());
  }
  EXPECT_EQ(*kept, std::vector<std::uint8_t>(1 * MiB, 0x5a));
  BlobBytes copy = *kept;
  kept.reset();
  EXPECT_EQ(copy, std::vector<std::uint8_t>(1 * MiB, 0x5a));
}

TEST(BlobArena, StorageTakenAsAnUpperBoundGivesBackWhatItDidNotUse) {
  BlobArena arena(64 * MiB);
  BlobBytes bound = arena.allocate(8 * MiB);
  std::memset(bound.data(), 0x11, 100 * KiB);
  arena.shrink_latest(bound, 100 * KiB);
  EXPECT_EQ(bound, std::vector<std::uint8_t>(100 * KiB, 0x11));
  // `follows` uses the shortened size: 100 KiB is already a multiple of 64, so the next blob must
  // start 102400 bytes in, not 8 MiB.
  BlobBytes next = arena.allocate(1 * MiB);
  EXPECT_TRUE(follows(bound, next)) << "the next blob takes the bytes given back";

  // Only the latest storage gives bytes back: an earlier one just gets shorter.
  arena.shrink_latest(bound, 10 * KiB);
  EXPECT_EQ(bound.size(), 10 * KiB);
  const BlobBytes after = arena.allocate(1 * MiB);
  EXPECT_TRUE(follows(next, after));

  // Heap storage of a small blob.
  BlobBytes small = arena.allocate(1 * KiB);
  arena.shrink_latest(small, 10);
  EXPECT_EQ(small.size(), 10u);
}

TEST(BlobArena, NothingToStore) {
  BlobArena arena(64 * MiB);
  EXPECT_TRUE(arena.allocate(0).empty());
}

}  // namespace
}  // namespace zor::package::detail
