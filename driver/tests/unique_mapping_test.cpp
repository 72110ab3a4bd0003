// The mapping owner against the emulated platform's host memory: one unmap,
// wherever the mapping was moved to, and none for a mapping it does not own.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zor/driver/unique_mapping.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::driver {
namespace {

using emulator::Call;
using emulator::Emulator;

constexpr std::size_t LENGTH = 8192;

class UniqueMappingTest : public ::testing::Test {
 protected:
  // An unmap of memory the platform no longer maps (a second unmap) is a violation.
  void TearDown() override { EXPECT_EQ(emulator.violations(), std::vector<std::string>{}); }

  void* map() {
    void* address =
        emulator.mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    EXPECT_NE(address, MAP_FAILED);
    return address;
  }

  Emulator emulator;
};

TEST_F(UniqueMappingTest, UnmapsOnceWhereverItWasMovedTo) {
  void* address = map();
  {
    UniqueMapping first(emulator, address, LENGTH);
    EXPECT_TRUE(first);
    EXPECT_EQ(first.address(), address);
    EXPECT_EQ(first.length(), LENGTH);

    UniqueMapping second(std::move(first));
    EXPECT_FALSE(first);  // a moved-from owner holds nothing
    EXPECT_EQ(first.address(), nullptr);
    EXPECT_EQ(first.length(), 0u);

    UniqueMapping third(emulator);
    EXPECT_FALSE(third);
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third.address(), address);
    EXPECT_EQ(third.length(), LENGTH);
    EXPECT_EQ(emulator.buffer_mappings(), 1u);
  }
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

TEST_F(UniqueMappingTest, TakingAnotherMappingUnmapsTheOneItHeld) {
  UniqueMapping owner(emulator, map(), LENGTH);
  void* next = map();
  owner = UniqueMapping(emulator, next, LENGTH);
  EXPECT_EQ(owner.address(), next);
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
  owner = UniqueMapping(emulator);
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

TEST_F(UniqueMappingTest, AFailedMappingOwnsNothingAndUnmapsNothing) {
  for (void* failed : {MAP_FAILED, static_cast<void*>(nullptr)}) {
    UniqueMapping owner(emulator, failed, LENGTH);
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.address(), nullptr);
    EXPECT_EQ(owner.length(), 0u);
  }
}

TEST_F(UniqueMappingTest, AFailedUnmapIsIgnoredAndNotRetried) {
  // Only the first unmap fails: a retry would succeed and leave no mapping.
  emulator.faults().occurrences.push_back({Call::Munmap, 0, EIO});
  { UniqueMapping owner(emulator, map(), LENGTH); }
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
}

}  // namespace
}  // namespace zor::driver
