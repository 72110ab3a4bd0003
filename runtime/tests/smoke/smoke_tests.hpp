#pragma once
// The bodies of the hardware smoke tests, apart from their registration so that
// they run against a real device (hardware_smoke) and in-process against the
// emulated one alike. A body fails by throwing SmokeFailure, whose message the
// test harness reports as the test's failure.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zor/driver/platform.hpp"
#include "zor/package/read_options.hpp"

namespace zor::smoke {

class SmokeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The variable's value; unset and not-valid-UTF-8 are both nullopt.
std::optional<std::string> environment(const char* name);

// The variable's value, or a SmokeFailure "{name} must be set for hardware smoke tests".
// A variable set to the empty string is returned as the empty string.
std::string required(const char* name);

// How packages are read: ZOR_MAX_DECODED_BYTES, a decimal count of bytes, sets
// the most their blobs may decode to (unset: the library's default). Any other
// value is a SmokeFailure "ZOR_MAX_DECODED_BYTES must be a whole number of
// bytes from 0 to 18446744073709551615 for hardware smoke tests, not \"{value}\"".
// ZOR_READ_THREADS, a decimal count, sets the threads that decode them (unset
// or 0: one per core); any other value is a SmokeFailure "ZOR_READ_THREADS must
// be a whole number of threads from 0 to 4294967295 for hardware smoke tests,
// not \"{value}\"".
package::ReadOptions read_options();

// Brings the device named by ZOR_DEVICE (default "/dev/zor0") up with the
// configuration file named by ZOR_CONFIG, then closes it again.
void device_initializes(driver::Platform& platform);

// Reads the package (ZOR_SMOKE_PACKAGE, with read_options()), bootloader (ZOR_BOOTLOADER),
// configuration (ZOR_CONFIG) and optional input (ZOR_SMOKE_INPUT) before the
// device is touched; brings the device up, loads the package, starts a session,
// invokes the call named by ZOR_SMOKE_CALL (default "graph") once, and compares
// its output with the file named by ZOR_SMOKE_EXPECTED, if set.
void packaged_host_call_runs(driver::Platform& platform);

// The failure message of an output that differs from the expected bytes.
std::string equality_failure(const std::vector<std::uint8_t>& output, const std::vector<std::uint8_t>& expected);

}  // namespace zor::smoke
