#pragma once
// debug_quote: a text as the errors' debug forms show it, between double quotes
// with quotes, backslashes and control characters escaped (`"a\"b\n"`), so a
// debug form reads the same whichever library's error it comes from.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zor {

inline std::string debug_quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace zor
