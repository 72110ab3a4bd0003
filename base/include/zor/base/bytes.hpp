#pragma once
// Little-endian fields in byte strings: the one place the stack turns integers
// into bytes and back. Every file format and shared-memory layout of the stack
// is little-endian whatever the host's byte order.
//
// load_le/store_le are for bytes whose length the caller has already checked;
// read_le and ByteReader are for data from outside (files, packages, device
// memory) and refuse to read past the end. The width is always named
// explicitly: store_le<std::uint32_t>(bytes, 8, count).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zor::bytes {

// The T at `offset`; requires offset + sizeof(T) <= bytes.size().
template <std::unsigned_integral T>
constexpr T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  return value;
}

// Writes `value` at `offset`; requires offset + sizeof(T) <= bytes.size().
template <std::unsigned_integral T>
constexpr void store_le(std::span<std::uint8_t> bytes, std::size_t offset, std::type_identity_t<T> value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Whether `length` bytes at `offset` lie inside `size` bytes; never overflows.
constexpr bool fits(std::size_t offset, std::size_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

// The T at `offset`, or nothing when it would reach past the end.
template <std::unsigned_integral T>
constexpr std::optional<T> read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (!fits(offset, sizeof(T), bytes.size())) return std::nullopt;
  return load_le<T>(bytes, offset);
}

// Appends `value`'s sizeof(T) bytes.
template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, std::type_identity_t<T> value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Builds a byte string field by field.
class ByteWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { append_le<std::uint16_t>(bytes_, value); }
  void u32(std::uint32_t value) { append_le<std::uint32_t>(bytes_, value); }
  void u64(std::uint64_t value) { append_le<std::uint64_t>(bytes_, value); }
  void raw(std::span<const std::uint8_t> value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }
  void raw(std::string_view value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }

  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a byte string from outside field by field, front to back. A read that
// would run past the end fails, yields zero (or nothing), and so does every
// read after it: check ok() once at the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? bytes_.size() - position_ : 0; }

  std::uint8_t u8() { return field<std::uint8_t>(); }
  std::uint16_t u16() { return field<std::uint16_t>(); }
  std::uint32_t u32() { return field<std::uint32_t>(); }
  std::uint64_t u64() { return field<std::uint64_t>(); }
  // A u32 count of elements at least `element_bytes` long each; a count the
  // bytes left cannot hold fails the reader and yields 0.
  std::uint32_t count(std::size_t element_bytes) {
    const std::uint32_t n = u32();
    if (n > remaining() / element_bytes) ok_ = false;
    return ok_ ? n : 0;
  }
  // The next `length` bytes as they are; empty once the reader has failed.
  std::span<const std::uint8_t> take(std::size_t length) {
    if (!ok_ || length > bytes_.size() - position_) {
      ok_ = false;
      return {};
    }
    position_ += length;
    return bytes_.subspan(position_ - length, length);
  }

 private:
  template <std::unsigned_integral T>
  T field() {
    const std::span<const std::uint8_t> at = take(sizeof(T));
    return ok_ ? load_le<T>(at, 0) : T{0};
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace zor::bytes
