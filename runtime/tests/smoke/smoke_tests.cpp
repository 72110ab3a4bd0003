#include "smoke_tests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "utf8.hpp"
#include "zor/driver/error.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::smoke {

namespace {

// The whole file, or a SmokeFailure with the OS error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  auto fail = [&](int error) {
    return SmokeFailure(
        fmt::format("cannot read {}: {}", path, driver::os_error_text(std::error_code(error, std::system_category()))));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string required(const char* name) {
  auto value = environment(name);
  if (!value) throw SmokeFailure(fmt::format("{} must be set for hardware smoke tests", name));
  return *value;
}

void device_initializes(driver::Platform& platform) {
  const std::string device = environment("ZOR_DEVICE").value_or("/dev/zor0");
  // Read before the device is touched: a missing configuration leaves the node alone.
  const std::vector<std::uint8_t> configuration = read_file(required("ZOR_CONFIG"));

  auto runtime = runtime::Runtime::open(device, configuration, platform);
  if (!runtime) throw SmokeFailure(fmt::format("Runtime::open failed: {}", runtime.error().debug()));
  // Dropping the runtime closes the device; that is the whole test.
}

}  // namespace zor::smoke
