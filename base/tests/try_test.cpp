#include "zor/base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zor {
namespace {

struct LowError {
  std::string text;
};
// Wraps a LowError implicitly, as an upper layer's error wraps a lower one's.
struct HighError {
  HighError(LowError low) : text("high: " + low.text) {}  // NOLINT: implicit by design
  std::string text;
};

tl::expected<int, LowError> parse(bool ok) {
  if (!ok) return tl::unexpected(LowError{"bad digit"});
  return 42;
}
tl::expected<void, LowError> check(bool ok) {
  if (!ok) return tl::unexpected(LowError{"refused"});
  return {};
}

// Counts how far it got, so a test sees that an error stops it at once.
tl::expected<int, HighError> add_one(bool parse_ok, bool check_ok, int& steps) {
  const int value = ZOR_TRY(parse(parse_ok));
  ++steps;
  ZOR_TRY(check(check_ok));
  ++steps;
  return value + 1;
}

TEST(ZorTry, YieldsTheValueAndGoesOn) {
  int steps = 0;
  EXPECT_EQ(add_one(true, true, steps), 43);
  EXPECT_EQ(steps, 2);
}

TEST(ZorTry, ReturnsTheFirstErrorWrappedAndStops) {
  struct Row {
    bool parse_ok;
    bool check_ok;
    std::string error;
    int steps;
  };
  for (const Row& row : {Row{false, true, "high: bad digit", 0}, Row{true, false, "high: refused", 1},
                         Row{false, false, "high: bad digit", 0}}) {
    int steps = 0;
    const auto result = add_one(row.parse_ok, row.check_ok, steps);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, row.error);
    EXPECT_EQ(steps, row.steps);
  }
}

TEST(ZorTry, MovesAMoveOnlyValueOut) {
  auto make = []() -> tl::expected<std::unique_ptr<int>, LowError> { return std::make_unique<int>(7); };
  auto use = [&]() -> tl::expected<int, LowError> {
    std::unique_ptr<int> taken = ZOR_TRY(make());
    return *taken;
  };
  EXPECT_EQ(use(), 7);
}

}  // namespace
}  // namespace zor
