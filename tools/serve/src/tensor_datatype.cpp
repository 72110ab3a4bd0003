/*
 * Describes the tensor datatypes in one table and writes values, given one at a time, into a
 * caller's byte buffer as elements of one datatype. Each add method first asks room whether
 * another element may come, then checks the value against the datatype, and store writes it and
 * moves next_ on. A refused value writes nothing and leaves next_ where it was, so messages name
 * the element that failed. Signed, unsigned and integral real values all end in add_integer, which
 * holds the integer range checks.
 */
#include "tensor_datatype.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zor::serve {

namespace {

struct DatatypeInfo {
  Datatype datatype;
  std::string_view name;
  std::size_t size;
};

// Rows are picked by the enumerator's numeric value, so they must stand in the order of the
// Datatype enumerators. Size 0 marks BYTES as having no fixed element size.
constexpr std::array<DatatypeInfo, 14> DATATYPES{{
    {Datatype::Bool, "BOOL", 1},
    {Datatype::Uint8, "UINT8", 1},
    {Datatype::Uint16, "UINT16", 2},
    {Datatype::Uint32, "UINT32", 4},
    {Datatype::Uint64, "UINT64", 8},
    {Datatype::Int8, "INT8", 1},
    {Datatype::Int16, "INT16", 2},
    {Datatype::Int32, "INT32", 4},
    {Datatype::Int64, "INT64", 8},
    {Datatype::Fp16, "FP16", 2},
    {Datatype::Fp32, "FP32", 4},
    {Datatype::Fp64, "FP64", 8},
    {Datatype::Bf16, "BF16", 2},
    {Datatype::Bytes, "BYTES", 0},
}};

const DatatypeInfo& info(Datatype datatype) { return DATATYPES[static_cast<std::size_t>(datatype)]; }

bool is_unsigned(Datatype datatype) {
  return datatype == Datatype::Uint8 || datatype == Datatype::Uint16 || datatype == Datatype::Uint32 ||
         datatype == Datatype::Uint64;
}

}  // namespace

std::optional<Datatype> parse_datatype(std::string_view name) {
  for (const DatatypeInfo& known : DATATYPES) {
    if (known.name == name) return known.datatype;
  }
  return std::nullopt;
}

std::string_view datatype_name(Datatype datatype) { return info(datatype).name; }

std::size_t element_size(Datatype datatype) { return info(datatype).size; }

// count_ is worked out from size_, so size_ must be initialised first. Size 0 gives a count of 0
// instead of a division by zero, and bytes that do not fill a last element are not counted.
TensorBytes::TensorBytes(Datatype datatype, std::span<std::uint8_t> bytes)
    : datatype_(datatype),
      bytes_(bytes),
      size_(element_size(datatype)),
      count_(size_ == 0 ? 0 : bytes.size() / size_) {}

// Turns FP16, BF16 and BYTES away up front, so the add methods need no case for them after this
// call. The count test is what keeps store inside the buffer.
Result<> TensorBytes::room(std::string_view shown) {
  if (datatype_ == Datatype::Fp16 || datatype_ == Datatype::Bf16 || datatype_ == Datatype::Bytes) {
    return refuse<ServeError::BadRequest>(
        fmt::format("{} tensor data must come as raw bytes (binary data), not as values: got {} at element {}",
                    datatype_name(datatype_), shown, next_));
  }
  if (next_ == count_) {
    return refuse<ServeError::BadRequest>(
        fmt::format("expected {} elements of tensor data, got more (element {} is {})", count_, next_, shown));
  }
  return {};
}

// Needs a successful room call first, as it checks no bounds. Only the low size_ bytes of bits are
// written: 0x0102 as UINT16 becomes 02 01.
void TensorBytes::store(std::uint64_t bits) {
  // Little-endian whatever the host's order, element by element.
  std::uint8_t* at = bytes_.data() + next_ * size_;
  for (std::size_t byte = 0; byte < size_; ++byte) at[byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
  ++next_;
}

Result<> TensorBytes::add_bool(bool value) {
  if (auto ok = room(value ? "true" : "false"); !ok) return ok;
  // true is not taken as 1 by a number type, just as add_integer does not take 1 as true.
  if (datatype_ != Datatype::Bool) {
    return refuse<ServeError::BadRequest>(fmt::format("expected a {} value at element {}, got {}",
                                                      datatype_name(datatype_), next_, value ? "true" : "false"));
  }
  store(value ? 1 : 0);
  return {};
}

// Takes sign and magnitude apart so that one signature covers both -2^63 and 2^64 - 1, which no
// 64-bit type holds together. `shown` is the value's text for messages.
Result<> TensorBytes::add_integer(bool negative, std::uint64_t magnitude, std::string_view shown) {
  if (auto ok = room(shown); !ok) return ok;
  if (datatype_ == Datatype::Bool) {
    return refuse<ServeError::BadRequest>(
        fmt::format("expected a BOOL value (true or false) at element {}, got {}", next_, shown));
  }
  // No range check is needed: even 2^64 - 1 is far below the largest float. Large magnitudes may
  // be rounded.
  if (datatype_ == Datatype::Fp32) {
    const double value = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    store(std::bit_cast<std::uint32_t>(static_cast<float>(value)));
    return {};
  }
  if (datatype_ == Datatype::Fp64) {
    const double value = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    store(std::bit_cast<std::uint64_t>(value));
    return {};
  }
  const unsigned bits = static_cast<unsigned>(8 * size_);
  if (is_unsigned(datatype_)) {
    // Shifting a 64-bit value by 64 is undefined, so the 64-bit limit is given apart; 8 bits give
    // 256 - 1 = 255.
    const std::uint64_t most = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    // A negative zero passes and is stored as 0.
    if ((negative && magnitude != 0) || magnitude > most) {
      return refuse<ServeError::BadRequest>(fmt::format("{} value out of range at element {}: {} is not within 0 to {}",
                                                        datatype_name(datatype_), next_, shown, most));
    }
    store(magnitude);
    return {};
  }
  // Signed: from -2^(bits-1) to 2^(bits-1) - 1, stored in two's complement.
  const std::uint64_t most_positive = (std::uint64_t{1} << (bits - 1)) - 1;
  // The negative side reaches one further: for INT8 the limits are 128 and 127, so -128 fits and
  // 128 does not.
  const std::uint64_t most_negative = std::uint64_t{1} << (bits - 1);
  if (negative ? magnitude > most_negative : magnitude > most_positive) {
    return refuse<ServeError::BadRequest>(fmt::format("{} value out of range at element {}: {} is not within -{} to {}",
                                                      datatype_name(datatype_), next_, shown, most_negative,
                                                      most_positive));
  }
  // Negating in unsigned arithmetic cannot overflow. For -2 as INT8, ~2 + 1 ends in the byte 0xfe,
  // the one byte store keeps.
  store(negative ? ~magnitude + 1 : magnitude);
  return {};
}

Result<> TensorBytes::add_signed(std::int64_t value) {
  const bool negative = value < 0;
  // The cast comes before the negation because negating the smallest int64 would overflow; this
  // way it yields 2^63.
  const std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  return add_integer(negative, magnitude, fmt::format("{}", value));
}

Result<> TensorBytes::add_unsigned(std::uint64_t value) { return add_integer(false, value, fmt::format("{}", value)); }

// NaN and the infinities are stored for FP32 and FP64 and refused for the other types.
Result<> TensorBytes::add_real(double value) {
  const std::string shown = fmt::format("{}", value);
  if (auto ok = room(shown); !ok) return ok;
  if (datatype_ == Datatype::Fp64) {
    store(std::bit_cast<std::uint64_t>(value));
    return {};
  }
  if (datatype_ == Datatype::Fp32) {
    // A finite value beyond the float range would become an infinity: refused.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
      return refuse<ServeError::BadRequest>(fmt::format("FP32 value out of range at element {}: {} is beyond {}", next_,
                                                        shown, std::numeric_limits<float>::max()));
    }
    store(std::bit_cast<std::uint32_t>(static_cast<float>(value)));
    return {};
  }
  // Tested before the integral check, so that 1.0 is not taken for true.
  if (datatype_ == Datatype::Bool) {
    return refuse<ServeError::BadRequest>(
        fmt::format("expected a BOOL value (true or false) at element {}, got {}", next_, shown));
  }
  // An integer type takes a real number only when it is integral (2.0 is 2).
  if (!std::isfinite(value) || std::trunc(value) != value) {
    // An infinity equals its own truncation, so only the isfinite test catches it.
    return refuse<ServeError::BadRequest>(
        fmt::format("expected an integral {} value at element {}, got {}", datatype_name(datatype_), next_, shown));
  }
  // Beyond ±2^64 no integer type holds it; below that the integer check says so.
  if (std::fabs(value) >= 18446744073709551616.0) {
    // Converting such a value to uint64 would be undefined, so it must be refused before the cast
    // below.
    return refuse<ServeError::BadRequest>(
        fmt::format("{} value out of range at element {}: {}", datatype_name(datatype_), next_, shown));
  }
  const bool negative = value < 0;
  // The value is whole and below 2^64 here, so the cast is exact: -3.0 becomes negative with
  // magnitude 3. add_integer asks room again, with the same result, as next_ has not moved.
  return add_integer(negative, static_cast<std::uint64_t>(std::fabs(value)), shown);
}

}  // namespace zor::serve
