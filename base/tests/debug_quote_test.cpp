/*
 * Runs debug_quote over a table of texts, including bytes that must pass unchanged, such as 0x7f
 * and a two-byte UTF-8 character.
 */
#include "zor/base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zor {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    // Owns its length, so a case can hold a NUL byte.
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"\r\t", R"("\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u{1}\u{1f}")"},
      {std::string(1, '\0'), R"("\u{0}")"},
      {"caf\xc3\xa9 ~\x7f", "\"caf\xc3\xa9 ~\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace zor
