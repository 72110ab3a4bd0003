#pragma once
// PackageError: the error of every zor_package operation.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zor/base/error_shape.hpp"

namespace zor::package {

// The payload alternatives of PackageError, named through it: PackageError::Capnp and so on.
namespace package_error {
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
}  // namespace package_error

class PackageError
    : public ErrorShape<PackageError, std::variant<package_error::Capnp, package_error::Io, package_error::Utf8,
                                                   package_error::SchemaEnum, package_error::Invalid>> {
 public:
  using Capnp = package_error::Capnp;
  using Io = package_error::Io;
  using Utf8 = package_error::Utf8;
  using SchemaEnum = package_error::SchemaEnum;
  using Invalid = package_error::Invalid;
  using ErrorShape::ErrorShape;

  static PackageError capnp(std::string description) { return Capnp{std::move(description)}; }
  static PackageError io(std::string description) { return Io{std::move(description)}; }
  static PackageError utf8(std::string description) { return Utf8{std::move(description)}; }
  static PackageError schema_enum(std::uint16_t value) { return SchemaEnum{value}; }
  static PackageError invalid(std::string message) { return Invalid{std::move(message)}; }

  // "invalid package: build digest mismatch" and the like.
  std::string to_string() const;
  // Variant name and payload: `Invalid("build digest mismatch")`.
  std::string debug() const;
};

}  // namespace zor::package
