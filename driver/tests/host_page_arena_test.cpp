// The host page arena: page layouts, the limits of its arithmetic, what
// construction allocates and what destruction gives back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "host_page_arena.hpp"
#include "host_session_fixture.hpp"

namespace zor::driver {
namespace {

using testing::Lines;
using testing::SessionTest;
using Pages = std::vector<package::HostPage>;
using Ranges = std::map<std::uint32_t, HostPageRange>;

// Two layers are checked here: lay_out_host_pages as pure arithmetic over tables of rows, then
// sessions built on the emulated device, whose arena must match that layout. The session tests
// read the emulator's mapping count and register log, so they see what construction and
// destruction did as well as what they returned. Failed layouts and failed mappings must both come
// back as errors with no register touched.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Copying into an ordered map lets a result be compared with a row's literal whatever order
// HostPageMap iterates in.
Ranges ranges_of(const HostPageMap& pages) { return Ranges(pages.begin(), pages.end()); }

TEST(HostPageArena, LaysPagesOutInListOrderOnAlignmentBoundaries) {
  struct Row {
    std::string name;
    Pages pages;
    Ranges ranges;
    std::size_t end;
  };
  // Each page starts at the previous end rounded up to the alignment, and the end itself is not
  // rounded. With 4096, page 3 ends at 100, so page 1 starts at 4096 and ends at 12288, already a
  // boundary, where page 7 starts; its one byte gives an end of 12289. A repeated index still uses
  // up space: the first 10 bytes of page 5 push its second range to 4096.
  const std::vector<Row> rows = {
      {"three pages", {{3, 100}, {1, 8192}, {7, 1}}, {{3, {0, 100}}, {1, {4096, 8192}}, {7, {12288, 1}}}, 12289},
      {"same pages in another order",
       {{1, 8192}, {3, 100}, {7, 1}},
       {{1, {0, 8192}}, {3, {8192, 100}}, {7, {12288, 1}}},
       12289},
      {"no pages", {}, {}, 0},
      {"empty page takes no space", {{0, 0}, {1, 10}}, {{0, {0, 0}}, {1, {0, 10}}}, 10},
      {"one alignment exactly", {{0, 4096}}, {{0, {0, 4096}}}, 4096},
      {"one byte past an alignment", {{0, 4097}, {1, 1}}, {{0, {0, 4097}}, {1, {8192, 1}}}, 8193},
      {"repeated index keeps the later range", {{5, 10}, {5, 20}}, {{5, {4096, 20}}}, 4116},
  };
  for (const Row& row : rows) {
    auto layout = lay_out_host_pages(row.pages, 4096);
    ASSERT_TRUE(layout) << row.name << ": " << layout.error().debug();
    EXPECT_EQ(ranges_of(layout->pages), row.ranges) << row.name;
    EXPECT_EQ(layout->end, row.end) << row.name;
  }
}

TEST(HostPageArena, RefusesBadAlignmentsAndOffsetsBeyond64Bits) {
  struct Row {
    std::string name;
    Pages pages;
    std::size_t alignment;
    std::string text;
  };
  // The alignment is checked even when there are no pages. The large rows overflow at different
  // steps: adding the size to offset 4096, rounding MAX - 10 up to a boundary, and, with alignment
  // 1 where rounding changes nothing, adding 2^63 to 2^63.
  const std::vector<Row> rows = {
      {"alignment 0", {}, 0, "invalid host page size"},
      {"alignment not a power of two", {{0, 1}}, 6000, "invalid host page size"},
      {"page size near 2^64 after a page", {{1, 1}, {2, MAX - 100}}, 4096, "host page arena is too large"},
      {"rounding past 2^64", {{1, MAX - 10}, {2, 1}}, 4096, "host page arena is too large"},
      {"sum of two huge pages", {{1, MAX / 2 + 1}, {2, MAX / 2 + 1}}, 1, "host page arena is too large"},
  };
  for (const Row& row : rows) {
    auto layout = lay_out_host_pages(row.pages, row.alignment);
    ASSERT_FALSE(layout) << row.name;
    EXPECT_EQ(layout.error(), DriverError::invalid(row.text)) << row.name;
  }
}

using HostSessionArenaTest = SessionTest;

TEST_F(HostSessionArenaTest, AllocatesOneZeroedPageAlignedArenaAndTouchesNoRegister) {
  package::HostExchange exchange;
  exchange.pages = {{3, 100}, {1, 8192}, {7, 1}};
  exchange.attach_order = {3, 1, 7};
  HostCallRunner session = create<HostCallRunner>(exchange);
  EXPECT_EQ(session.pages().arena.size(), 12289u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(session.pages().arena.data()) % 4096, 0u);
  EXPECT_TRUE(std::all_of(session.pages().arena.bytes().begin(), session.pages().arena.bytes().end(),
                          [](std::uint8_t byte) { return byte == 0; }));
  EXPECT_EQ(session.pages().map.at(7), (HostPageRange{12288, 1}));
  EXPECT_EQ(session.protocol(), exchange);
  EXPECT_TRUE(session.attached_pages().empty());
  EXPECT_FALSE(session.write_jitter());
  EXPECT_FALSE(session.streamed_output());
  // Three pages share a single mapping.
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
  EXPECT_EQ(accesses(), Lines{});
}

TEST_F(HostSessionArenaTest, NoPagesGiveAOneByteArena) {
  HostCallRunner session = create<HostCallRunner>(package::HostExchange{});
  // The layout of no pages ends at 0, yet the session still maps one byte.
  EXPECT_EQ(session.pages().arena.size(), 1u);
  EXPECT_TRUE(session.pages().map.empty());
  // Nothing to attach: a session without pages counts as attached from the start.
  EXPECT_TRUE(session.attached());
}

TEST_F(HostSessionArenaTest, FailedConstructionAllocatesNothing) {
  package::HostExchange exchange;
  // The second page would start at 4096 and end past 2^64, so creation fails in the layout, before
  // any buffer is mapped.
  exchange.pages = {{1, 1}, {2, MAX - 100}};
  auto session = HostSession::create(*device, exchange);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), DriverError::invalid("host page arena is too large"));
  EXPECT_EQ(emulator.buffer_mappings(), 0u);

  emulator.faults().buffer_mmap = ENOMEM;
  // A page that fits gets past the layout, so this failure can only come from the injected mmap
  // fault, whose errno the error carries.
  exchange.pages = {{1, 1}};
  auto unmapped = HostSession::create(*device, exchange);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error(), DriverError::io("allocate pinned host buffer", ENOMEM));
  EXPECT_EQ(accesses(), Lines{});
}

TEST_F(HostSessionArenaTest, DestroyingAnUnstartedSessionIssuesNoRequest) {
  {
    HostCallRunner session = create<HostCallRunner>(testing::reference_call_exchange());
    // Both runners end with this scope, so the zero mapping count below shows that the arena moved
    // with its session and was released.
    HostCallRunner moved = std::move(session);
    EXPECT_EQ(moved.pages().arena.size(), 4096u);
  }
  EXPECT_EQ(accesses(), Lines{});
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

}  // namespace
}  // namespace zor::driver
