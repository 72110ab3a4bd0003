/*
 * Runs utf8_error over a table of valid, malformed and cut-off byte strings and compares the whole
 * message, so both the index and the reported length are checked.
 */
#include "zor/base/utf8.hpp"

#include <gtest/gtest.h>

namespace zor {
namespace {

TEST(Utf8Error, DescribesTheFirstBadSequence) {
  struct Case {
    std::string_view bytes;
    const char* error;  // nullptr: valid
  };
  // The reported length counts the bytes accepted before the bad one: f0 90 80 41 gives 3, as 41
  // is no continuation byte, while e0 80 80 gives 1, as e0 needs a second byte of at least a0.
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii", nullptr},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e", nullptr},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc2", "incomplete utf-8 byte sequence from index 0"},
      {"\xc2\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xe0\xa0", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    const auto error = utf8_error(c.bytes);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << *error;
    } else {
      // When no error comes back, the fallback text makes the comparison fail with a readable
      // message instead of reading an empty optional.
      EXPECT_EQ(error.value_or("valid"), c.error);
    }
  }
}

}  // namespace
}  // namespace zor
