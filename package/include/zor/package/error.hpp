#pragma once
// PackageError: the error of every zor_package operation.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace zor::package {

class PackageError {
 public:
  // A malformed Cap'n Proto message or a failed read of the package source.
  struct Capnp {
    std::string description;
  };
  // An I/O failure; for a blob, the decompressor's error text.
  struct Io {
    std::string description;
  };
  // A text field that is not valid UTF-8; the description names the sequence and its position.
  struct Utf8 {
    std::string description;
  };
  // A raw 16-bit value that names no enumerant.
  struct SchemaEnum {
    std::uint16_t value;
  };
  // A structural, header, digest or lookup failure.
  struct Invalid {
    std::string message;
  };
  using Payload = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative>
  PackageError(Alternative alternative) : payload_(std::move(alternative)) {}  // NOLINT: implicit by design

  static PackageError capnp(std::string description) { return Capnp{std::move(description)}; }
  static PackageError io(std::string description) { return Io{std::move(description)}; }
  static PackageError utf8(std::string description) { return Utf8{std::move(description)}; }
  static PackageError schema_enum(std::uint16_t value) { return SchemaEnum{value}; }
  static PackageError invalid(std::string message) { return Invalid{std::move(message)}; }

  const Payload& payload() const { return payload_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(payload_);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // "invalid package: build digest mismatch" and the like.
  std::string to_string() const;
  // Variant name and payload: `Invalid("build digest mismatch")`.
  std::string debug() const;

  friend bool operator==(const PackageError& a, const PackageError& b) { return a.debug() == b.debug(); }

 private:
  Payload payload_;
};

// Rust-like debug quoting of a text: surrounding quotes, with quotes, backslashes
// and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace zor::package

template <>
struct fmt::formatter<zor::package::PackageError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const zor::package::PackageError& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), context);
  }
};
