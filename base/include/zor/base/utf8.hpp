#pragma once
// utf8_error: whether bytes are well-formed UTF-8 (shortest forms only, no
// surrogates, nothing above U+10FFFF), and if not, where the first bad sequence
// starts and how long it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zor {

namespace utf8_detail {

inline bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The allowed range of the second byte after `first`, which excludes overlong
// forms, surrogates and code points above U+10FFFF.
inline bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  if (first == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (first == 0xED) return second >= 0x80 && second <= 0x9F;
  if (first == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (first == 0xF4) return second >= 0x80 && second <= 0x8F;
  return continuation(second);
}

// How many bytes a character that begins with `first` takes; 0 where no
// character begins with it.
inline int sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

}  // namespace utf8_detail

// Nothing when `text` is valid UTF-8; otherwise the first bad sequence and its
// position: "invalid utf-8 sequence of N bytes from index I", N being the
// longest prefix that could still have begun a valid character (1 to 3), or
// "incomplete utf-8 byte sequence from index I" where the text ends inside one.
inline std::optional<std::string> utf8_error(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(text[index]); };
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t start = index;
    const int width = utf8_detail::sequence_width(byte(start));
    if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", start);
    for (int position = 1; position < width; ++position) {
      if (start + position >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", start);
      const bool ok = position == 1 ? utf8_detail::second_byte_ok(byte(start), byte(start + position))
                                    : utf8_detail::continuation(byte(start + position));
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", position, start);
    }
    index = start + static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

inline bool valid_utf8(std::string_view text) { return !utf8_error(text); }

}  // namespace zor
