// Walks the bytes one character at a time. A bad sequence is measured as the
// longest prefix that could still have started a valid character (its "maximal
// subpart"), so the reported length is 1 to 3 bytes; running out of input in the
// middle of a character is reported as incomplete instead.

#include "utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zor::package::detail {

namespace {

bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The allowed range of the second byte after `first`, which excludes overlong
// forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  if (first == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (first == 0xED) return second >= 0x80 && second <= 0x9F;
  if (first == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (first == 0xF4) return second >= 0x80 && second <= 0x8F;
  return continuation(second);
}

int sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t index = 0;
  while (index < size) {
    const std::size_t start = index;
    const int width = sequence_width(bytes[index]);
    if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", start);
    for (int position = 1; position < width; ++position) {
      if (start + position >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", start);
      const std::uint8_t byte = bytes[start + position];
      const bool ok = position == 1 ? second_byte_ok(bytes[start], byte) : continuation(byte);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", position, start);
    }
    index = start + static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

}  // namespace zor::package::detail
