#include "zor/package/blob_bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <span>
#include <vector>

namespace zor::package {
namespace {

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Bytes in storage shared with a neighbour, as a read places them.
struct SharedStorage {
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared<std::uint8_t[]>(16);
  BlobBytes first{storage, std::span(storage.get(), 8)};
  BlobBytes second{storage, std::span(storage.get() + 8, 8)};
};

TEST(BlobBytes, TakesAVectorOverWithoutCopying) {
  std::vector<std::uint8_t> vector = counting(100);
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
  for (const Case c : {Case{0, 5}, Case{8, 8}, Case{8, 3}, Case{8, 20}, Case{8, 0}}) {
    SharedStorage shared;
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

}  // namespace
}  // namespace zor::package
