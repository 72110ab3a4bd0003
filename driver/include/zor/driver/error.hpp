#pragma once
// DriverError: the error of every zor_driver operation.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "zor/package/error.hpp"

namespace zor::driver {

class DriverError {
 public:
  // A failed system call or kernel-driver request. `operation` names it (a copy:
  // the error outlives the caller's text); `source` keeps the OS error number
  // (source.value() is the errno).
  struct Io {
    std::string operation;
    std::error_code source;
  };
  struct Invalid {
    std::string text;
  };
  struct Timeout {
    std::string text;
  };
  struct Package {
    package::PackageError error;
  };
  // An error of the ELF reader, with its text.
  struct Elf {
    std::string text;
  };
  using Payload = std::variant<Io, Invalid, Timeout, Package, Elf>;

  template <typename Alternative>
    requires std::is_constructible_v<Payload, Alternative>
  DriverError(Alternative alternative) : payload_(std::move(alternative)) {}  // NOLINT: implicit by design
  // Package errors pass up unchanged, wrapped.
  DriverError(package::PackageError error) : payload_(Package{std::move(error)}) {}  // NOLINT

  static DriverError io(std::string_view operation, int os_error) {
    return Io{std::string(operation), std::error_code(os_error, std::system_category())};
  }
  static DriverError invalid(std::string text) { return Invalid{std::move(text)}; }
  static DriverError timeout(std::string text) { return Timeout{std::move(text)}; }
  static DriverError elf(std::string text) { return Elf{std::move(text)}; }

  const Payload& payload() const { return payload_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(payload_);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // "open ZOR device: No such file or directory (os error 2)", "invalid device data: ...".
  std::string to_string() const;
  // `Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } }`.
  std::string debug() const;

  friend bool operator==(const DriverError& a, const DriverError& b) { return a.debug() == b.debug(); }

 private:
  Payload payload_;
};

// The operating system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(std::error_code source);

}  // namespace zor::driver

template <>
struct fmt::formatter<zor::driver::DriverError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const zor::driver::DriverError& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), context);
  }
};
