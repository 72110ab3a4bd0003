/*
 * Exercises ErrorShape through a small error type with two alternatives. The queries look at the
 * payload held, equality goes through debug, and fmt goes through to_string, so the two text forms
 * are tested apart.
 */
#include "zor/base/error_shape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zor {
namespace {

struct Missing {
  std::string what;
};
struct Busy {
  int attempts;
};

class SampleError : public ErrorShape<SampleError, std::variant<Missing, Busy>> {
 public:
  using ErrorShape::ErrorShape;
  std::string to_string() const {
    return visit([](const Missing& e) { return "missing " + e.what; },
                 [](const Busy& e) { return "busy after " + std::to_string(e.attempts); });
  }
  std::string debug() const {
    return visit([](const Missing& e) { return "Missing(" + e.what + ")"; },
                 [](const Busy& e) { return "Busy(" + std::to_string(e.attempts) + ")"; });
  }
};

static_assert(ShapedError<SampleError>);
// Missing has no Payload type, so the concept is simply not satisfied and this still compiles.
static_assert(!ShapedError<Missing>);

TEST(ErrorShape, AsksForTheAlternativeItHolds) {
  const SampleError error = Busy{3};
  EXPECT_TRUE(error.is<Busy>());
  EXPECT_FALSE(error.is<Missing>());
  ASSERT_NE(error.get<Busy>(), nullptr);
  EXPECT_EQ(error.get<Busy>()->attempts, 3);
  EXPECT_EQ(error.get<Missing>(), nullptr);
}

TEST(ErrorShape, EqualWhenTheDebugFormsAre) {
  EXPECT_EQ(SampleError(Missing{"page"}), SampleError(Missing{"page"}));
  EXPECT_NE(SampleError(Missing{"page"}), SampleError(Missing{"tile"}));
  // Both payloads print as 1; only the variant name in the debug form, Busy(1) against Missing(1),
  // tells them apart.
  EXPECT_NE(SampleError(Busy{1}), SampleError(Missing{"1"}));
}

TEST(ErrorShape, FormatsAsItsDisplayText) {
  EXPECT_EQ(fmt::format("{}", SampleError(Missing{"page"})), "missing page");
  // Width and alignment apply to the display text as to a string: its 12 characters get two spaces
  // in front.
  EXPECT_EQ(fmt::format("[{:>14}]", SampleError(Busy{2})), "[  busy after 2]");
}

}  // namespace
}  // namespace zor
