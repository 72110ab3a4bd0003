#include "zor/package/error.hpp"

namespace zor::package {

std::string PackageError::to_string() const {
  return visit(
      [](const Capnp& e) { return fmt::format("Cap'n Proto error: {}", e.description); },
      [](const Io& e) { return fmt::format("I/O error: {}", e.description); },
      [](const Utf8& e) { return fmt::format("invalid UTF-8 text: {}", e.description); },
      [](const SchemaEnum& e) {
        return fmt::format("unknown schema enum value: Enum value or union discriminant {} was not present in the schema.",
                           e.value);
      },
      [](const Invalid& e) { return fmt::format("invalid package: {}", e.message); });
}

std::string PackageError::debug() const {
  return visit([](const Capnp& e) { return fmt::format("Capnp({})", debug_quote(e.description)); },
               [](const Io& e) { return fmt::format("Io({})", debug_quote(e.description)); },
               [](const Utf8& e) { return fmt::format("Utf8({})", debug_quote(e.description)); },
               [](const SchemaEnum& e) { return fmt::format("SchemaEnum(NotInSchema({}))", e.value); },
               [](const Invalid& e) { return fmt::format("Invalid({})", debug_quote(e.message)); });
}

std::string debug_quote(std::string_view text) {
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

}  // namespace zor::package
