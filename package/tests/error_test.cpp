/*
 * Builds errors through five PackageError factories and pins two texts for each: the message that
 * to_string() and fmt must both give, and the debug() form, which wraps the detail in the name of
 * its variant.
 */
#include <gtest/gtest.h>

#include "zor/package/error.hpp"

namespace zor::package {
namespace {

TEST(PackageError, DisplayAndDebugForms) {
  struct Case {
    PackageError error;
    const char* display;
    const char* debug;
  };
  // schema_enum takes just a number: 7 lands inside a full sentence in the display text and in
  // NotInSchema(7) in the debug text. The other four carry their message through unchanged, after
  // a prefix or in quotes.
  const Case cases[] = {
      {PackageError::invalid("build digest mismatch"), "invalid package: build digest mismatch",
       R"(Invalid("build digest mismatch"))"},
      {PackageError::schema_enum(7),
       "unknown schema enum value: Enum value or union discriminant 7 was not present in the schema.",
       "SchemaEnum(NotInSchema(7))"},
      {PackageError::capnp("message ends early"), "Cap'n Proto error: message ends early",
       R"(Capnp("message ends early"))"},
      {PackageError::io("Unknown frame descriptor"), "I/O error: Unknown frame descriptor",
       R"(Io("Unknown frame descriptor"))"},
      {PackageError::utf8("invalid utf-8 sequence of 1 bytes from index 2"),
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2",
       R"(Utf8("invalid utf-8 sequence of 1 bytes from index 2"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zor::package
