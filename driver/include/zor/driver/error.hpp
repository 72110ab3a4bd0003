#pragma once
// DriverError: the error of every zor_driver operation.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zor/base/error_shape.hpp"
#include "zor/package/error.hpp"

namespace zor::driver {

// The payload alternatives of DriverError, named through it: DriverError::Io and so on.
namespace driver_error {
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
}  // namespace driver_error

class DriverError
    : public ErrorShape<DriverError, std::variant<driver_error::Io, driver_error::Invalid, driver_error::Timeout,
                                                  driver_error::Package, driver_error::Elf>> {
 public:
  using Io = driver_error::Io;
  using Invalid = driver_error::Invalid;
  using Timeout = driver_error::Timeout;
  using Package = driver_error::Package;
  using Elf = driver_error::Elf;
  using ErrorShape::ErrorShape;
  // Package errors pass up unchanged, wrapped.
  DriverError(package::PackageError error) : ErrorShape(Package{std::move(error)}) {}  // NOLINT: implicit by design

  static DriverError io(std::string_view operation, int os_error) {
    return Io{std::string(operation), std::error_code(os_error, std::system_category())};
  }
  static DriverError invalid(std::string text) { return Invalid{std::move(text)}; }
  static DriverError timeout(std::string text) { return Timeout{std::move(text)}; }
  static DriverError elf(std::string text) { return Elf{std::move(text)}; }

  // "open ZOR device: No such file or directory (os error 2)", "invalid device data: ...".
  std::string to_string() const;
  // `Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } }`.
  std::string debug() const;
};

// The operating system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(std::error_code source);

// An Io error for `operation` with the calling thread's errno.
DriverError io_error(std::string_view operation);

// A register offset or device address as texts and log fields write it: "0x"
// and lower-case hexadecimal without leading zeros.
std::string hex_address(std::uint64_t value);

}  // namespace zor::driver
