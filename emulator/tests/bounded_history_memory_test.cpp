// What a bounded history holds in memory: no more than its limit's entries
// however it grows, and nothing more once full, however long it records. Every
// allocation of the process is counted (with its size), so this program holds
// nothing else.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "zor/emulator/access_log.hpp"
#include "zor/emulator/bounded_history.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
// Bytes allocated and not yet freed.
std::atomic<std::ptrdiff_t> live_bytes{0};
// Each block starts with its size, so that a delete without one knows it.
constexpr std::size_t HEADER = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  live_bytes.fetch_add(static_cast<std::ptrdiff_t>(size), std::memory_order_relaxed);
  return block + HEADER;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  auto* block = static_cast<unsigned char*>(memory) - HEADER;
  live_bytes.fetch_sub(static_cast<std::ptrdiff_t>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace zor::emulator {
namespace {

// The access log at a limit that is no power of two, as the default is not.
TEST(BoundedHistoryMemory, AFullHistoryHoldsItsLimitAndRecordsWithoutAllocating) {
  constexpr std::size_t LIMIT = 3'000;
  for (const Keep keep : {Keep::Latest, Keep::Earliest}) {
    SCOPED_TRACE(keep == Keep::Latest ? "latest" : "earliest");
    const std::ptrdiff_t before = live_bytes.load();
    {
      AccessLog log(LIMIT, keep);
      for (std::uint32_t i = 0; i < LIMIT; ++i) log.push_back({.kind = Access::Kind::Store, .value = i});
      const std::ptrdiff_t full = live_bytes.load() - before;
      EXPECT_EQ(full, static_cast<std::ptrdiff_t>(LIMIT * sizeof(Access)));

      const std::size_t allocated = allocations.load();
      for (std::uint32_t i = 0; i < 10 * LIMIT; ++i) log.push_back({.kind = Access::Kind::Load, .value = i});
      EXPECT_EQ(allocations.load() - allocated, 0u);
      EXPECT_EQ(live_bytes.load() - before, full);
      EXPECT_EQ(log.size(), LIMIT);
      EXPECT_EQ(log.dropped(), 10 * LIMIT);
      EXPECT_EQ(log.back().kind, keep == Keep::Latest ? Access::Kind::Load : Access::Kind::Store);
    }
    EXPECT_EQ(live_bytes.load(), before);
  }
}

// A lower limit gives back what the entries above it held; a clear keeps the
// memory for the entries that follow.
TEST(BoundedHistoryMemory, ALowerLimitGivesItsMemoryBackAndAClearKeepsIt) {
  const std::ptrdiff_t before = live_bytes.load();
  BoundedHistory<std::uint64_t> history(1'000, Keep::Latest);
  for (std::uint64_t i = 0; i < 2'500; ++i) history.push_back(i);
  history.set_limit(100);
  EXPECT_EQ(live_bytes.load() - before, static_cast<std::ptrdiff_t>(100 * sizeof(std::uint64_t)));
  EXPECT_EQ(history.front(), 2'400u);

  history.clear();
  const std::size_t allocated = allocations.load();
  for (std::uint64_t i = 0; i < 300; ++i) history.push_back(i);
  EXPECT_EQ(allocations.load() - allocated, 0u);
  EXPECT_EQ(history.front(), 200u);
}

}  // namespace
}  // namespace zor::emulator
