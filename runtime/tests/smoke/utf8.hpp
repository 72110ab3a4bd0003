#pragma once
// Whether bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.

#include <string_view>

namespace zor::smoke {

bool valid_utf8(std::string_view bytes);

}  // namespace zor::smoke
