#pragma once
// The protocol's tensor datatypes, by their wire names ("UINT8", "FP32", ...),
// and TensorBytes: the row-major little-endian bytes of a tensor written one
// element at a time from the values a JSON document or a typed gRPC array
// holds, each checked against its datatype's range.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serve_error.hpp"

namespace zor::serve {

enum class Datatype { Bool, Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Fp16, Fp32, Fp64, Bf16, Bytes };

// The datatype a wire name names, or nothing.
std::optional<Datatype> parse_datatype(std::string_view name);
std::string_view datatype_name(Datatype datatype);
// Bytes per element; 0 for BYTES, whose elements have no fixed size.
std::size_t element_size(Datatype datatype);

// Writes `count` elements of `datatype` into `bytes` (which must hold count ×
// element_size bytes), each value refused with a BadRequest naming the
// element's index when it does not fit the type: out of range, not integral
// for an integer type, not a boolean for BOOL. FP16, BF16 and BYTES take no
// values at all (they come only as raw bytes, or not at all).
class TensorBytes {
 public:
  TensorBytes(Datatype datatype, std::span<std::uint8_t> bytes);

  [[nodiscard]] Result<> add_bool(bool value);
  [[nodiscard]] Result<> add_signed(std::int64_t value);
  [[nodiscard]] Result<> add_unsigned(std::uint64_t value);
  [[nodiscard]] Result<> add_real(double value);

  // Elements written so far.
  std::size_t written() const { return next_; }
  std::size_t capacity() const { return count_; }

 private:
  [[nodiscard]] Result<> add_integer(bool negative, std::uint64_t magnitude, std::string_view shown);
  [[nodiscard]] Result<> room(std::string_view shown);
  void store(std::uint64_t bits);

  Datatype datatype_;
  std::span<std::uint8_t> bytes_;
  std::size_t size_;
  std::size_t count_;
  std::size_t next_ = 0;
};

}  // namespace zor::serve
