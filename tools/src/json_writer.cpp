/*
 * Builds a JSON document by appending to one string. The flag needs_comma_ is the only state
 * besides the text: it says whether the next key or value must start with a comma. Nesting is not
 * tracked, so the caller has to pair each begin with its end and call key() before a member's
 * value.
 */
#include "json_writer.hpp"

#include <fmt/format.h>

namespace zor::tools {

void JsonWriter::before_value() {
  if (needs_comma_) out_ += ',';
  needs_comma_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  needs_comma_ = false;
}

void JsonWriter::end_object() {
  out_ += '}';
  needs_comma_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  needs_comma_ = false;
}

void JsonWriter::end_array() {
  out_ += ']';
  needs_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_ += ':';
  // The value after the colon takes no comma; writing it sets the flag again, which gives
  // {"a":1,"b":2}.
  needs_comma_ = false;
}

void JsonWriter::value(std::string_view text) {
  before_value();
  write_string(text);
}

void JsonWriter::value(std::uint64_t number) {
  before_value();
  out_ += fmt::format("{}", number);
}

void JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
}

// Package texts are valid UTF-8 (the reader checks), so only quotes,
// backslashes and control characters need escaping.
void JsonWriter::write_string(std::string_view text) {
  out_ += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass
        // this test and be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

}  // namespace zor::tools
