#include "smoke_tests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include "zor/base/utf8.hpp"
#include "zor/driver/error.hpp"
#include "zor/driver/transport_memory.hpp"
#include "zor/package/application.hpp"
#include "zor/runtime/read_file.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::smoke {

namespace {

// The whole file, or a SmokeFailure with the OS error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  auto bytes = runtime::read_file(path);
  if (!bytes) throw SmokeFailure(bytes.error().to_string());
  return std::move(*bytes);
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

namespace {

// The variable `name` read as a decimal number, or `fallback` when it is unset.
// Read as bytes: a value that is not UTF-8 is not a number either, not unset.
template <typename Number>
Number number_variable(const char* name, Number fallback, const char* what) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const std::string_view text(value);
  const char* end = text.data() + text.size();
  Number parsed{};
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || text[0] == '-' || text[0] == '+' || error != std::errc() || stop != end) {
    throw SmokeFailure(fmt::format("{} must be a whole number of {} from 0 to {} for hardware smoke tests, not \"{}\"",
                                   name, what, std::numeric_limits<Number>::max(), text));
  }
  return parsed;
}

}  // namespace

package::ReadOptions read_options() {
  package::ReadOptions options;
  options.decoded_bytes_limit = number_variable("ZOR_MAX_DECODED_BYTES", options.decoded_bytes_limit, "bytes");
  options.threads = number_variable("ZOR_READ_THREADS", 0u, "threads");
  return options;
}

void device_initializes(driver::Platform& platform) {
  const std::string device = environment("ZOR_DEVICE").value_or("/dev/zor0");
  // Read before the device is touched: a missing configuration leaves the node alone.
  const std::vector<std::uint8_t> configuration = read_file(required("ZOR_CONFIG"));

  auto runtime = runtime::Runtime::open(device, configuration, platform);
  if (!runtime) throw SmokeFailure(fmt::format("Runtime::open failed: {}", runtime.error().debug()));
  // Dropping the runtime closes the device; that is the whole test.
}

void packaged_host_call_runs(driver::Platform& platform) {
  const std::string device = environment("ZOR_DEVICE").value_or("/dev/zor0");

  const std::string package_path = required("ZOR_SMOKE_PACKAGE");
  const package::ReadOptions options = read_options();
  // With threads to spare, the load's memory fills while the package is read
  // and the device brought up.
  std::optional<driver::TransportMemory> memory;
  if (options.threads != 1) {
    auto prepared = driver::TransportMemory::prepare(platform);
    if (!prepared) throw SmokeFailure(fmt::format("TransportMemory::prepare failed: {}", prepared.error().debug()));
    memory.emplace(std::move(*prepared));
  }
  const int package_fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (package_fd < 0) {
    throw SmokeFailure(fmt::format("cannot open {}: {}", package_path,
                                   driver::os_error_text(std::error_code(errno, std::system_category()))));
  }
  // The reader takes the descriptor over and closes it.
  auto application = package::Application::read(package_fd, options);
  if (!application) throw SmokeFailure(fmt::format("Application::read failed: {}", application.error().debug()));

  const std::vector<std::uint8_t> bootloader = read_file(required("ZOR_BOOTLOADER"));
  const std::vector<std::uint8_t> configuration = read_file(required("ZOR_CONFIG"));
  const std::string call = environment("ZOR_SMOKE_CALL").value_or("graph");
  std::vector<std::uint8_t> input;
  if (auto input_path = environment("ZOR_SMOKE_INPUT")) input = read_file(*input_path);

  // Declared in this order so that they are dropped as output, session, runtime:
  // the session releases its pages while the device is still open.
  auto runtime = runtime::Runtime::open(device, configuration, platform);
  if (!runtime) throw SmokeFailure(fmt::format("Runtime::open failed: {}", runtime.error().debug()));
  auto loaded =
      memory ? runtime->load(*application, bootloader, std::move(*memory)) : runtime->load(*application, bootloader);
  if (!loaded) {
    throw SmokeFailure(fmt::format("Runtime::load failed: {}", loaded.error().debug()));
  }
  auto session = runtime->host_session(*application);
  if (!session) throw SmokeFailure(fmt::format("Runtime::host_session failed: {}", session.error().debug()));
  if (auto started = session->start(); !started) {
    throw SmokeFailure(fmt::format("HostSession::start failed: {}", started.error().debug()));
  }
  auto output = session->invoke(call, input);
  if (!output) throw SmokeFailure(fmt::format("HostSession::invoke failed: {}", output.error().debug()));

  if (auto expected_path = environment("ZOR_SMOKE_EXPECTED")) {
    const std::vector<std::uint8_t> expected = read_file(*expected_path);
    if (*output != expected) throw SmokeFailure(equality_failure(*output, expected));
  }
}

namespace {
// Up to 16 bytes of `bytes` from `start` on, in hexadecimal.
std::string hex_window(const std::vector<std::uint8_t>& bytes, std::size_t start) {
  std::string text;
  for (std::size_t i = start; i < bytes.size() && i < start + 16; ++i) text += fmt::format(" {:02x}", bytes[i]);
  return text.empty() ? " (no bytes)" : text;
}
}  // namespace

std::string equality_failure(const std::vector<std::uint8_t>& output, const std::vector<std::uint8_t>& expected) {
  std::size_t offset = 0;
  while (offset < output.size() && offset < expected.size() && output[offset] == expected[offset]) ++offset;
  const std::size_t start = offset >= 8 ? offset - 8 : 0;
  return fmt::format(
      "output differs from the expected bytes: {} bytes produced, {} expected, first difference at offset {}\n"
      "  output   at {}:{}\n  expected at {}:{}\n"
      "assertion `left == right` failed\n  left: [{}]\n right: [{}]",
      output.size(), expected.size(), offset, start, hex_window(output, start), start, hex_window(expected, start),
      fmt::join(output, ", "), fmt::join(expected, ", "));
}

}  // namespace zor::smoke
