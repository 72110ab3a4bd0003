// A request's input tensor against its model: name, datatype and shape.

#include "input_tensor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zor::serve {
namespace {

// The 16 input bytes divide by each element size used below (1, 2, 4 and 8), so an exact fit
// exists for each.
const Model MODEL{"graph", "0123456789abcdef", 16, 8};

// A refused case gives a part of the message, not the whole; elements is compared only for
// accepted cases.
struct Case {
  const char* name;
  const char* datatype;
  std::vector<std::int64_t> shape;
  const char* error;  // nullptr: accepted
  std::size_t elements = 0;
};

// The rule is that the product of the dimensions times the element size equals the input bytes:
// INT32 with shape [2, 2] is 4 elements of 4 bytes, so 16. The datatype itself is free.
TEST(InputTensor, TakesAnyFixedSizeTypeWhoseShapeCoversTheInputImage) {
  constexpr std::int64_t HUGE = std::numeric_limits<std::int64_t>::max();
  // The signs need their own check, as -1 times -16 would give a fitting 16. Two rows wrap to
  // exactly 16 in 64 bits: HUGE squared leaves 1, times 16; and 0x2000000000000002 elements of 8
  // bytes make 2^64 + 16.
  const std::vector<Case> cases = {
      {"input", "UINT8", {16}, nullptr, 16},
      {"input", "UINT8", {1, 16}, nullptr, 16},
      {"input", "INT32", {2, 2}, nullptr, 4},
      {"input", "FP64", {2}, nullptr, 2},
      {"input", "FP16", {8}, nullptr, 8},
      {"input", "BF16", {2, 4}, nullptr, 8},
      {"input", "BOOL", {4, 4}, nullptr, 16},
      {"other", "UINT8", {16}, "model 'graph' has one input tensor, 'input', got a tensor named 'other'"},
      {"input", "FLOAT", {16}, "unknown datatype 'FLOAT' of input 'input'"},
      {"input",
       "BYTES",
       {16},
       "input 'input' cannot be BYTES: model 'graph' takes a fixed-size datatype whose "
       "shape covers 16 bytes"},
      {"input", "UINT8", {-1, -16}, "shape [-1, -16] of input 'input' has a negative dimension"},
      {"input", "UINT8", {0, -16}, "has a negative dimension"},
      {"input",
       "UINT8",
       {15},
       "input 'input' of model 'graph' must be 16 bytes, got shape [15] of UINT8 (1 bytes each)"},
      {"input", "UINT32", {16}, "must be 16 bytes, got shape [16] of UINT32 (4 bytes each)"},
      {"input", "UINT8", {}, "must be 16 bytes, got shape [] of UINT8"},
      {"input", "UINT8", {0, 16}, "must be 16 bytes, got shape [0, 16]"},
      // Products that wrap 64 bits to the right size must not pass.
      {"input", "UINT8", {HUGE, HUGE, 16}, "is too large: model 'graph' takes 16 bytes"},
      {"input", "UINT64", {4, 0x2000000000000000}, "is too large"},
      {"input", "UINT64", {0x2000000000000002}, "must be 16 bytes"},
  };
  for (const Case& one : cases) {
    const auto checked = check_input_tensor(MODEL, {one.name, one.datatype, one.shape});
    if (one.error == nullptr) {
      // Asserted, since the lines after it read the checked value.
      ASSERT_TRUE(checked) << one.datatype << ": " << checked.error().message();
      EXPECT_EQ(checked->elements, one.elements) << one.datatype;
      EXPECT_EQ(datatype_name(checked->datatype), one.datatype);
    } else {
      ASSERT_FALSE(checked) << one.error;
      EXPECT_EQ(checked.error().http_status(), 400);
      // A substring search, so rows can leave out the parts of the message that other rows already
      // pin down.
      EXPECT_NE(checked.error().message().find(one.error), std::string::npos) << checked.error().message();
    }
  }
}

TEST(InputTensor, TakesExactlyOneTensor) {
  EXPECT_TRUE(check_input_count(MODEL, 1));
  // The two counts on either side of the one accepted.
  for (std::size_t count : {0, 2}) {
    const auto checked = check_input_count(MODEL, count);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "model 'graph' takes exactly one input tensor, 'input', got " + std::to_string(count));
  }
}

}  // namespace
}  // namespace zor::serve
