#pragma once
// UTF-8 checking of package text fields.

#include <optional>
#include <string>
#include <string_view>

namespace zor::package::detail {

// Nothing when `text` is valid UTF-8; otherwise a description of the first bad
// sequence and its position, e.g. "invalid utf-8 sequence of 1 bytes from index 2"
// or "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace zor::package::detail
