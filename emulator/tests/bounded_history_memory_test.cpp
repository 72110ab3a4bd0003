// What a bounded history holds in memory: no more than its limit's entries
// however it grows, and nothing more once full, however long it records. Every
// allocation of the process is counted (with its size), so this program holds
// nothing else.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "zor/base/testing/allocation_count.hpp"
#include "zor/emulator/access_log.hpp"
#include "zor/emulator/bounded_history.hpp"

namespace zor::emulator {
namespace {

// The access log at a limit that is no power of two, as the default is not.
TEST(BoundedHistoryMemory, AFullHistoryHoldsItsLimitAndRecordsWithoutAllocating) {
  constexpr std::size_t LIMIT = 3'000;
  for (const Keep keep : {Keep::Latest, Keep::Earliest}) {
    SCOPED_TRACE(keep == Keep::Latest ? "latest" : "earliest");
    const std::ptrdiff_t before = allocation_count::live_bytes();
    {
      AccessLog log(LIMIT, keep);
      for (std::uint32_t i = 0; i < LIMIT; ++i) log.push_back({.kind = Access::Kind::Store, .value = i});
      const std::ptrdiff_t full = allocation_count::live_bytes() - before;
      EXPECT_EQ(full, static_cast<std::ptrdiff_t>(LIMIT * sizeof(Access)));

      const std::size_t allocated = allocation_count::made();
      for (std::uint32_t i = 0; i < 10 * LIMIT; ++i) log.push_back({.kind = Access::Kind::Load, .value = i});
      EXPECT_EQ(allocation_count::made() - allocated, 0u);
      EXPECT_EQ(allocation_count::live_bytes() - before, full);
      EXPECT_EQ(log.size(), LIMIT);
      EXPECT_EQ(log.dropped(), 10 * LIMIT);
      EXPECT_EQ(log.back().kind, keep == Keep::Latest ? Access::Kind::Load : Access::Kind::Store);
    }
    EXPECT_EQ(allocation_count::live_bytes(), before);
  }
}

// A lower limit gives back what the entries above it held; a clear keeps the
// memory for the entries that follow.
TEST(BoundedHistoryMemory, ALowerLimitGivesItsMemoryBackAndAClearKeepsIt) {
  const std::ptrdiff_t before = allocation_count::live_bytes();
  BoundedHistory<std::uint64_t> history(1'000, Keep::Latest);
  for (std::uint64_t i = 0; i < 2'500; ++i) history.push_back(i);
  history.set_limit(100);
  EXPECT_EQ(allocation_count::live_bytes() - before, static_cast<std::ptrdiff_t>(100 * sizeof(std::uint64_t)));
  EXPECT_EQ(history.front(), 2'400u);

  history.clear();
  const std::size_t allocated = allocation_count::made();
  for (std::uint64_t i = 0; i < 300; ++i) history.push_back(i);
  EXPECT_EQ(allocation_count::made() - allocated, 0u);
  EXPECT_EQ(history.front(), 200u);
}

}  // namespace
}  // namespace zor::emulator
