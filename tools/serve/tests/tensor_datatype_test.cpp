// Tensor values into little-endian bytes, each checked against its datatype.

#include "tensor_datatype.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zor::serve {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Value = std::variant<bool, std::int64_t, std::uint64_t, double>;

// Calls the add function that matches the type the variant holds. That type is part of each case:
// an int64_t 1 goes to add_signed and is refused for BOOL, while true goes to add_bool. The four
// branches cover the four alternatives, so one of them returns for each.
Result<> add(TensorBytes& bytes, const Value& value) {
  return std::visit(
      [&](auto held) -> Result<> {
        using T = decltype(held);
        if constexpr (std::is_same_v<T, bool>) return bytes.add_bool(held);
        if constexpr (std::is_same_v<T, std::int64_t>) return bytes.add_signed(held);
        if constexpr (std::is_same_v<T, std::uint64_t>) return bytes.add_unsigned(held);
        if constexpr (std::is_same_v<T, double>) return bytes.add_real(held);
      },
      value);
}

// Names must survive the way to the enum and back. BYTES has size 0 because its elements have no
// fixed length.
TEST(Datatype, NamesAndSizesAreTheProtocols) {
  const std::vector<std::pair<std::string, std::size_t>> known = {
      {"BOOL", 1},  {"UINT8", 1}, {"UINT16", 2}, {"UINT32", 4}, {"UINT64", 8}, {"INT8", 1}, {"INT16", 2},
      {"INT32", 4}, {"INT64", 8}, {"FP16", 2},   {"FP32", 4},   {"FP64", 8},   {"BF16", 2}, {"BYTES", 0}};
  for (const auto& [name, size] : known) {
    const auto parsed = parse_datatype(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(datatype_name(*parsed), name);
    EXPECT_EQ(element_size(*parsed), size) << name;
  }
  // Names match by exact case, and neither a similar name nor an empty one is taken.
  EXPECT_FALSE(parse_datatype("uint8"));
  EXPECT_FALSE(parse_datatype("FLOAT"));
  EXPECT_FALSE(parse_datatype(""));
}

// bytes is the whole expected buffer, so its length has to equal the element size of the datatype.
struct Accepted {
  const char* datatype;
  Value value;
  Bytes bytes;
};

// The lowest byte comes first: 0x1234 is written as 34 12, and -2 as INT16 is 0xFFFE, so FE FF.
// Reals are written by their IEEE bits: 1.0 as FP32 is 0x3F800000, so 00 00 80 3F. The range
// depends on the value and not on the C++ type that carries it, so INT64 takes its maximum from an
// unsigned value too.
TEST(TensorBytes, WritesEachValueLittleEndianAtTheEdgesOfItsRange) {
  const std::vector<Accepted> cases = {
      {"BOOL", true, {1}},
      {"BOOL", false, {0}},
      {"UINT8", std::int64_t{255}, {0xFF}},
      {"UINT8", std::int64_t{0}, {0}},
      {"UINT16", std::int64_t{0x1234}, {0x34, 0x12}},
      {"UINT32", std::uint64_t{0xFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"UINT64", std::uint64_t{0xFFFFFFFFFFFFFFFF}, Bytes(8, 0xFF)},
      {"INT8", std::int64_t{-128}, {0x80}},
      {"INT8", std::int64_t{127}, {0x7F}},
      {"INT16", std::int64_t{-2}, {0xFE, 0xFF}},
      {"INT32", std::int64_t{-2147483648}, {0, 0, 0, 0x80}},
      {"INT64", std::int64_t{INT64_MIN}, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"INT64", std::uint64_t{INT64_MAX}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      // An integral real number is that integer.
      {"UINT8", 7.0, {7}},
      {"INT16", -3.0, {0xFD, 0xFF}},
      {"FP32", 1.0, {0, 0, 0x80, 0x3F}},
      {"FP32", std::int64_t{-2}, {0, 0, 0, 0xC0}},
      {"FP64", 0.5, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
  };
  for (const Accepted& accepted : cases) {
    // Dereferenced unchecked, so the names in the table must be ones that parse_datatype knows.
    const Datatype datatype = *parse_datatype(accepted.datatype);
    // Filled with 0xEE so that a byte left unwritten shows up in the comparison.
    Bytes bytes(element_size(datatype), 0xEE);
    TensorBytes tensor(datatype, bytes);
    const auto added = add(tensor, accepted.value);
    ASSERT_TRUE(added) << accepted.datatype << ": " << added.error().message();
    EXPECT_EQ(bytes, accepted.bytes) << accepted.datatype;
    // Counts elements, not bytes: a UINT64 writes 8 bytes and still counts as 1.
    EXPECT_EQ(tensor.written(), 1U);
  }
}

// message is a part of the expected text, so long range messages can be cut short.
struct Refused {
  const char* datatype;
  Value value;
  const char* message;
};

// Many rows take the first value past an edge: 256 for UINT8, -129 for INT8, 65536 for UINT16, and
// 2^63 for INT64, which only an unsigned value can hold. 1e39 is a fine double but exceeds the
// largest FP32, about 3.4e38. FP16 and BF16 refuse even a plain 1, since they are accepted only as
// raw bytes.
TEST(TensorBytes, RefusesValuesOutsideTheirTypeSayingWhatWasExpected) {
  const std::vector<Refused> cases = {
      {"UINT8", std::int64_t{256}, "UINT8 value out of range at element 0: 256 is not within 0 to 255"},
      {"UINT8", std::int64_t{-1}, "UINT8 value out of range at element 0: -1 is not within 0 to 255"},
      {"UINT64", std::int64_t{-1}, "UINT64 value out of range"},
      {"INT8", std::int64_t{128}, "INT8 value out of range at element 0: 128 is not within -128 to 127"},
      {"INT8", std::int64_t{-129}, "INT8 value out of range at element 0: -129 is not within -128 to 127"},
      {"INT64", std::uint64_t{0x8000000000000000}, "INT64 value out of range"},
      {"UINT8", 1.5, "expected an integral UINT8 value at element 0, got 1.5"},
      {"INT32", 1e300, "INT32 value out of range at element 0"},
      {"UINT16", 65536.0, "UINT16 value out of range at element 0: 65536 is not within 0 to 65535"},
      {"FP32", 1e39, "FP32 value out of range at element 0"},
      {"BOOL", std::int64_t{1}, "expected a BOOL value (true or false) at element 0, got 1"},
      {"BOOL", 0.0, "expected a BOOL value (true or false) at element 0, got 0"},
      {"UINT8", true, "expected a UINT8 value at element 0, got true"},
      {"FP16", 1.0, "FP16 tensor data must come as raw bytes (binary data), not as values"},
      {"BF16", std::int64_t{1}, "BF16 tensor data must come as raw bytes (binary data), not as values"},
  };
  for (const Refused& refused : cases) {
    const Datatype datatype = *parse_datatype(refused.datatype);
    Bytes bytes(element_size(datatype), 0xEE);
    TensorBytes tensor(datatype, bytes);
    const auto added = add(tensor, refused.value);
    ASSERT_FALSE(added) << refused.datatype;
    // A wrong value is the client's mistake, so it has to be a BadRequest.
    EXPECT_TRUE(added.error().is<ServeError::BadRequest>());
    EXPECT_NE(added.error().message().find(refused.message), std::string::npos)
        << refused.datatype << ": " << added.error().message();
    // The check comes before the write: after a refusal the 0xEE filling must be intact.
    EXPECT_EQ(bytes, Bytes(element_size(datatype), 0xEE)) << "nothing written";
  }
}

// Four bytes hold two UINT16 elements, so the third add has no room left.
TEST(TensorBytes, RefusesAValueBeyondTheTensor) {
  Bytes bytes(4);
  TensorBytes tensor(Datatype::Uint16, bytes);
  ASSERT_TRUE(tensor.add_unsigned(1));
  ASSERT_TRUE(tensor.add_unsigned(2));
  // In range for the type, so it can be refused only for lack of room. The message counts from 0,
  // which makes the third element number 2.
  const auto third = tensor.add_unsigned(3);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "expected 2 elements of tensor data, got more (element 2 is 3)");
  // The two values written earlier stay as they were, each with its low byte first.
  EXPECT_EQ(bytes, (Bytes{1, 0, 2, 0}));
}

}  // namespace
}  // namespace zor::serve
