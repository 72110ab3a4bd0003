// The descriptor owner against the emulated node: one close, wherever the
// descriptor was moved to, and none for a descriptor it does not own.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "zor/driver/unique_descriptor.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::driver {
namespace {

using emulator::Access;
using emulator::Call;
using emulator::Emulator;

class UniqueDescriptorTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(emulator.violations(), std::vector<std::string>{}); }

  int open_node() {
    const int fd = emulator.open(emulator.node_path().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // The result of every close the node has seen, in order: 0 or -1.
  std::vector<int> closes() const {
    std::vector<int> results;
    for (const Access& access : emulator.log()) {
      if (access.kind == Access::Kind::Close) results.push_back(access.result);
    }
    return results;
  }

  Emulator emulator;
};

TEST_F(UniqueDescriptorTest, ClosesOnceWhereverItWasMovedTo) {
  const int fd = open_node();
  {
    UniqueDescriptor first(emulator, fd);
    EXPECT_TRUE(first);
    EXPECT_EQ(first.get(), fd);

    UniqueDescriptor second(std::move(first));
    EXPECT_FALSE(first);  // a moved-from owner holds nothing
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fd);

    UniqueDescriptor third(emulator);
    EXPECT_FALSE(third);
    third = std::move(second);
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(third.get(), fd);
    EXPECT_EQ(closes(), std::vector<int>{});
    EXPECT_EQ(emulator.open_descriptors(), 1u);
  }
  EXPECT_EQ(closes(), std::vector<int>{0});
  EXPECT_EQ(emulator.open_descriptors(), 0u);
}

TEST_F(UniqueDescriptorTest, TakingAnotherDescriptorClosesTheOneItHeld) {
  UniqueDescriptor owner(emulator, open_node());
  owner = UniqueDescriptor(emulator);
  EXPECT_FALSE(owner);
  EXPECT_EQ(closes(), std::vector<int>{0});
  EXPECT_EQ(emulator.open_descriptors(), 0u);

  // The node serves one descriptor at a time: a second open succeeds only
  // because the first descriptor is gone.
  const int reopened = open_node();
  owner = UniqueDescriptor(emulator, reopened);
  EXPECT_EQ(owner.get(), reopened);
  EXPECT_EQ(closes(), std::vector<int>{0});
}

TEST_F(UniqueDescriptorTest, AFailedOpenOwnsNothingAndClosesNothing) {
  {
    UniqueDescriptor failed(emulator, emulator.open("/dev/none", O_RDWR | O_CLOEXEC));
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), -1);
    UniqueDescriptor negative(emulator, -5);
    EXPECT_EQ(negative.get(), -1);
  }
  EXPECT_EQ(closes(), std::vector<int>{});
}

TEST_F(UniqueDescriptorTest, AFailedCloseIsIgnoredAndNotRetried) {
  emulator.faults().occurrences.push_back({Call::Close, 0, EIO});
  { UniqueDescriptor owner(emulator, open_node()); }
  // A retry would show as a second close, refused with EBADF.
  EXPECT_EQ(closes(), std::vector<int>{-1});
  EXPECT_EQ(emulator.open_descriptors(), 0u);
}

}  // namespace
}  // namespace zor::driver
