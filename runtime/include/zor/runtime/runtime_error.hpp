#pragma once
// RuntimeError: the error of the Runtime facade, one variant: a driver error
// passed up unchanged.

#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "zor/base/error_shape.hpp"
#include "zor/driver/error.hpp"

namespace zor::runtime {

// The payload alternative of RuntimeError, named through it: RuntimeError::Driver.
namespace runtime_error {
struct Driver {
  driver::DriverError error;
};
}  // namespace runtime_error

class RuntimeError : public ErrorShape<RuntimeError, std::variant<runtime_error::Driver>> {
 public:
  using Driver = runtime_error::Driver;
  RuntimeError(driver::DriverError error) : ErrorShape(Driver{std::move(error)}) {}  // NOLINT: implicit by design

  const driver::DriverError& driver() const { return get<Driver>()->error; }
  std::string to_string() const { return driver().to_string(); }
  // `Driver(Io { operation: "open ZOR device", source: ... })`.
  std::string debug() const { return "Driver(" + driver().debug() + ")"; }
};

template <typename T = void>
using Result = tl::expected<T, RuntimeError>;

}  // namespace zor::runtime
