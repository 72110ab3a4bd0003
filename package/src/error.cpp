/*
 * Turns a package error into text, choosing the wording by the kind of error held. One form is a
 * readable sentence with the stored text put in unchanged; the other names the kind and passes its
 * text through debug_quote.
 */
#include "zor/package/error.hpp"

#include "zor/base/debug_quote.hpp"

namespace zor::package {

std::string PackageError::to_string() const {
  return visit([](const Capnp& e) { return fmt::format("Cap'n Proto error: {}", e.description); },
               [](const Io& e) { return fmt::format("I/O error: {}", e.description); },
               [](const Utf8& e) { return fmt::format("invalid UTF-8 text: {}", e.description); },
               [](const SchemaEnum& e) {
                 return fmt::format(
                     "unknown schema enum value: Enum value or union discriminant {} was not present in the schema.",
                     e.value);
               },
               [](const Invalid& e) { return fmt::format("invalid package: {}", e.message); });
}

// SchemaEnum carries a number instead of text, so it is printed without quoting: the value 7 gives
// SchemaEnum(NotInSchema(7)).
std::string PackageError::debug() const {
  return visit([](const Capnp& e) { return fmt::format("Capnp({})", debug_quote(e.description)); },
               [](const Io& e) { return fmt::format("Io({})", debug_quote(e.description)); },
               [](const Utf8& e) { return fmt::format("Utf8({})", debug_quote(e.description)); },
               [](const SchemaEnum& e) { return fmt::format("SchemaEnum(NotInSchema({}))", e.value); },
               [](const Invalid& e) { return fmt::format("Invalid({})", debug_quote(e.message)); });
}

}  // namespace zor::package
