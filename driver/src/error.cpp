/*
 * Builds driver errors and renders them in two forms, a readable line from to_string and a
 * structured one with quoted text from debug. Both branch on the same five kinds of error and have
 * to be kept in step; a package error renders itself in either form.
 */
#include "zor/driver/error.hpp"

#include <cerrno>

#include "zor/base/debug_quote.hpp"

namespace zor::driver {

std::string os_error_text(std::error_code source) {
  // On Linux, ENOENT gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", source.message(), source.value());
}

// Reads errno at the time of the call, so it must directly follow the failed operation.
DriverError io_error(std::string_view operation) { return DriverError::io(operation, errno); }

std::string hex_address(std::uint64_t value) { return fmt::format("0x{:x}", value); }

std::string DriverError::to_string() const {
  return visit([](const Io& e) { return fmt::format("{}: {}", e.operation, os_error_text(e.source)); },
               [](const Invalid& e) { return fmt::format("invalid device data: {}", e.text); },
               [](const Timeout& e) { return fmt::format("device timeout: {}", e.text); },
               [](const Package& e) { return fmt::format("package error: {}", e.error.to_string()); },
               [](const Elf& e) { return fmt::format("ELF error: {}", e.text); });
}

std::string DriverError::debug() const {
  return visit(
      [](const Io& e) {
        // Doubled braces are fmt's escape for literal ones.
        return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}", debug_quote(e.operation),
                           e.source.value(), debug_quote(e.source.message()));
      },
      [](const Invalid& e) { return fmt::format("Invalid({})", debug_quote(e.text)); },
      [](const Timeout& e) { return fmt::format("Timeout({})", debug_quote(e.text)); },
      [](const Package& e) { return fmt::format("Package({})", e.error.debug()); },
      [](const Elf& e) { return fmt::format("Elf({})", debug_quote(e.text)); });
}

}  // namespace zor::driver
