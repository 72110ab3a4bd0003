/*
 * Table tests for two helpers over host slices, with arithmetic at the top of the 64-bit range
 * included: one finds how long an image must be to hold its slices, the other whether two slices
 * of a call, inputs and outputs taken together, touch a common byte of one page.
 */
#include "zor/package/host_call_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace zor::package {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(HostImageLength, IsTheFurthestSliceEnd) {
  struct Row {
    const char* name;
    std::vector<HostSlice> slices;
    std::optional<std::uint64_t> length;
  };
  // An image length is the largest image offset plus length, the last two slice fields. An empty
  // slice still counts, so offset 500 gives 500. MAX - 3 plus 4 would wrap to 0 and leave the
  // other slice's 4 as the answer, hence nullopt.
  const Row rows[] = {
      {"none", {}, 0},
      {"one", {{0, 0, 8, 4}}, 12},
      {"furthest is not last", {{0, 0, 100, 20}, {0, 0, 0, 4}}, 120},
      {"empty slice far out", {{0, 0, 500, 0}, {0, 0, 0, 4}}, 500},
      {"ends exactly at 2^64 - 1", {{0, 0, MAX - 4, 4}}, MAX},
      {"end past 2^64", {{0, 0, 0, 4}, {0, 0, MAX - 3, 4}}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(host_image_length(row.slices), row.length) << row.name;
}

TEST(HostCallSharesPageBytes, OnlyOverlappingBytesOfOnePageCount) {
  struct Row {
    const char* name;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool shares;
  };
  // Page ranges are half-open: [0, 8) and [8, 16) are apart, [0, 8) and [7, 15) share byte 7. In
  // the last row MAX - 1 plus 8 would wrap to 6, and comparing wrapped ends would miss the shared
  // byte.
  const Row rows[] = {
      {"apart", {{1, 0, 0, 8}}, {{1, 8, 0, 8}}, false},
      {"same bytes of other pages", {{1, 0, 0, 8}}, {{2, 0, 0, 8}}, false},
      {"input over output", {{1, 0, 0, 8}}, {{1, 7, 0, 8}}, true},
      {"two inputs", {{1, 0, 0, 8}, {1, 4, 8, 1}}, {}, true},
      {"two outputs", {}, {{3, 16, 0, 8}, {3, 0, 0, 17}}, true},
      {"empty slice at the end of another", {{1, 8, 0, 0}}, {{1, 0, 0, 8}}, false},
      {"reaching past 2^64", {{1, MAX - 1, 0, 8}}, {{1, MAX - 1, 0, 1}}, true},
  };
  for (const Row& row : rows) {
    HostCall call;
    call.inputs = row.inputs;
    call.outputs = row.outputs;
    EXPECT_EQ(host_call_shares_page_bytes(call), row.shares) << row.name;
  }
}

}  // namespace
}  // namespace zor::package
