/*
 * Checks who owns the bytes of a BlobBytes: taking over a vector or moving keeps the same address,
 * while copying makes separate storage. Most tests start from two 8-byte values side by side in
 * one 16-byte allocation, so that a write past the first would show up in the second. The longest
 * test writes and reads back a whole package, then asks the kernel whether the shared region was
 * really unmapped once its last user was gone.
 */
#include "zor/package/blob_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include "zor/package/application.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::package {
namespace {

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The values start at 1, so none of the sizes used here contains a zero that could be mistaken
  // for padding; past 255 they would wrap to 0.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Bytes in storage shared with a neighbour, as a read places them.
struct SharedStorage {
  // Must stay the first member: members are initialised in declaration order, and both values
  // below are built from it. `make_shared` zeroes the 16 bytes, which later comparisons count on.
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared<std::uint8_t[]>(16);
  BlobBytes first{storage, std::span(storage.get(), 8)};
  BlobBytes second{storage, std::span(storage.get() + 8, 8)};
};

TEST(BlobBytes, TakesAVectorOverWithoutCopying) {
  std::vector<std::uint8_t> vector = counting(100);
  // Taken before the move, since the vector no longer gives this address afterwards.
  const std::uint8_t* storage = vector.data();
  const BlobBytes bytes(std::move(vector));
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_EQ(bytes.size(), 100u);
  EXPECT_EQ(bytes, counting(100));
  EXPECT_TRUE(BlobBytes(std::vector<std::uint8_t>{}).empty());
}

TEST(BlobBytes, CopiesAreDeepAndIndependent) {
  SharedStorage shared;
  shared.first[0] = 9;
  BlobBytes copy = shared.first;
  ASSERT_EQ(copy, shared.first);
  EXPECT_NE(copy.data(), shared.first.data());
  copy[0] = 42;
  EXPECT_EQ(shared.first[0], 9);
  EXPECT_EQ(shared.storage[0], 9) << "a copy never writes to the storage it was copied from";

  // Assignment replaces a value of another size, 3 bytes by 8, so the old length must not survive.
  BlobBytes assigned(counting(3));
  assigned = shared.second;
  assigned[1] = 7;
  EXPECT_EQ(shared.second[1], 0);
  EXPECT_EQ(assigned.size(), 8u);
}

TEST(BlobBytes, MovesTakeTheStorageAndKeepItAlive) {
  BlobBytes moved;
  const std::uint8_t* storage = nullptr;
  {
    // The inner scope destroys `storage` and `first`, leaving `moved` as the only owner when the
    // bytes are read below.
    SharedStorage shared;
    shared.second[7] = 5;
    storage = shared.second.data();
    moved = std::move(shared.second);
    EXPECT_TRUE(shared.second.empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
  }
  EXPECT_EQ(moved.data(), storage);
  EXPECT_EQ(moved[7], 5) << "the storage outlives its other users";
}

TEST(BlobBytes, ResizeKeepsTheBytesAndAppendsZeros) {
  struct Case {
    std::size_t from, to;
  };
  // The pairs cover growing from nothing, no change, shrinking, growing beyond the shared 16
  // bytes, and emptying.
  for (const Case c : {Case{0, 5}, Case{8, 8}, Case{8, 3}, Case{8, 20}, Case{8, 0}}) {
    SharedStorage shared;
    // The first value then holds 1 to 8 and the second 9 to 16. For 8 -> 20 the result must be 1
    // to 8 and twelve zeros, while the second value stays as it was.
    std::iota(shared.storage.get(), shared.storage.get() + 16, std::uint8_t{1});
    BlobBytes bytes = c.from == 0 ? BlobBytes() : std::move(shared.first);
    bytes.resize(c.to);
    std::vector<std::uint8_t> expected = counting(std::min(c.from, c.to));
    expected.resize(c.to);
    EXPECT_EQ(bytes, expected) << c.from << " -> " << c.to;
    EXPECT_EQ(shared.second, std::vector<std::uint8_t>({9, 10, 11, 12, 13, 14, 15, 16}))
        << c.from << " -> " << c.to << ": growing never writes past its own bytes";
  }
}

TEST(BlobBytes, ComparesByContent) {
  SharedStorage shared;
  EXPECT_EQ(shared.first, shared.second) << "both zero";
  shared.second[3] = 1;
  EXPECT_NE(shared.first, shared.second);
  EXPECT_EQ(BlobBytes(counting(4)), counting(4));
  EXPECT_NE(BlobBytes(counting(4)), counting(5));
  EXPECT_EQ(BlobBytes(), BlobBytes(std::vector<std::uint8_t>{}));
  const std::span<const std::uint8_t> view = shared.second;
  EXPECT_EQ(view.data(), shared.second.data());
  EXPECT_EQ(shared.second.to_vector(), std::vector<std::uint8_t>({0, 0, 0, 1, 0, 0, 0, 0}));
}

// Whether the page holding `byte` is mapped in this process.
bool mapped(const std::uint8_t* byte) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char residency = 0;
  // `mincore` accepts only page-aligned addresses, so the address is rounded down: with 4096-byte
  // pages, 0x12345 becomes 0x12000.
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(byte) / page * page);
  // ENOMEM is how `mincore` reports an unmapped page. Any other failure counts as mapped, so it
  // cannot make the test pass by mistake.
  return ::mincore(start, 1, &residency) == 0 || errno != ENOMEM;
}

TEST(BlobBytes, KeepAloneLetsTheStorageOfItsNeighboursGo) {
  // Three blobs of 1 MiB, decoded by one read into one region.
  Application app;
  for (std::uint8_t k = 0; k < 3; ++k) {
    std::vector<std::uint8_t> bytes(1 << 20, static_cast<std::uint8_t>(k + 1));
    // The hash is computed before the vector is moved away because a braced list is evaluated from
    // left to right.
    app.blobs.push_back(Blob{sha256(bytes), std::move(bytes)});
    app.tiles.push_back(TileImage{k, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, k, 0, 0x100, 0}}});
  }
  // An optional, so that the application and its blobs can be dropped in mid-test while `kept`
  // lives on.
  std::optional<Application> read;
  {
    auto result = Application::read(writers::write_package(app));
    ASSERT_TRUE(result) << result.error().to_string();
    read = std::move(*result);
  }
  BlobBytes kept = std::move(read->blobs[1].bytes);
  // These two pointers serve only as addresses later on; they are not dereferenced once the region
  // is gone.
  const std::uint8_t* in_region = kept.data();
  const std::uint8_t* neighbour = read->blobs[0].bytes.data();
  ASSERT_FALSE(kept.alone());

  kept.keep_alone();
  EXPECT_TRUE(kept.alone());
  EXPECT_NE(kept.data(), in_region);
  EXPECT_EQ(kept, app.blobs[1].bytes);
  // Has to follow `keep_alone`: until then `kept` itself holds the region, and dropping the
  // application would not release it.
  read.reset();
  EXPECT_FALSE(mapped(in_region)) << "the region went with the last blob in it";
  EXPECT_FALSE(mapped(neighbour));

  // Already alone: nothing moves.
  const std::uint8_t* own = kept.data();
  kept.keep_alone();
  EXPECT_EQ(kept.data(), own);
  EXPECT_EQ(kept, app.blobs[1].bytes);
}

TEST(BlobBytes, WhichStorageIsItsOwnAlone) {
  SharedStorage shared;
  EXPECT_FALSE(shared.first.alone());
  BlobBytes from_vector(counting(8));
  EXPECT_TRUE(from_vector.alone());
  const BlobBytes copy = shared.first;
  EXPECT_TRUE(copy.alone());
  BlobBytes moved = std::move(from_vector);
  EXPECT_TRUE(moved.alone());
  EXPECT_TRUE(BlobBytes().alone());
  shared.second.keep_alone();
  EXPECT_TRUE(shared.second.alone());
  EXPECT_NE(shared.second.data(), shared.storage.get() + 8);
  // The old bytes can still be read for the comparison because `shared.storage` keeps them alive.
  EXPECT_EQ(shared.second, std::vector<std::uint8_t>(shared.storage.get() + 8, shared.storage.get() + 16));
}

}  // namespace
}  // namespace zor::package
