#include "read_limits.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace zor::tools {

namespace {

// A decimal count of bytes that fits 64 bits. CLI11 would take "-1" or a
// number past 2^64 - 1 as some other number, and "" as none.
const CLI::Validator BYTE_COUNT(
    [](std::string& value) -> std::string {
      std::uint64_t parsed = 0;
      const char* end = value.data() + value.size();
      const auto [stop, error] = std::from_chars(value.data(), end, parsed);
      if (value.empty() || value[0] == '-' || value[0] == '+' || error != std::errc() || stop != end) {
        return "Value \"" + value + "\" is not a whole number of bytes from 0 to 18446744073709551615";
      }
      return {};
    },
    "BYTES");

// A decimal count of threads that fits 32 bits, for the same reasons.
const CLI::Validator THREAD_COUNT(
    [](std::string& value) -> std::string {
      unsigned parsed = 0;
      const char* end = value.data() + value.size();
      const auto [stop, error] = std::from_chars(value.data(), end, parsed);
      if (value.empty() || value[0] == '-' || value[0] == '+' || error != std::errc() || stop != end) {
        return "Value \"" + value + "\" is not a whole number of threads from 0 to 4294967295";
      }
      return {};
    },
    "THREADS");

}  // namespace

void add_read_options(CLI::App& command, package::ReadOptions& options) {
  command
      .add_option("--max-decoded-bytes", options.decoded_bytes_limit,
                  "Most bytes the package's blobs may decode to in all; raise it for a package that needs more")
      ->check(BYTE_COUNT)
      ->capture_default_str();
  // A command reads with every core unless told otherwise; the library's
  // default of one thread is for embedders, who start no thread unasked.
  options.threads = 0;
  command
      .add_option("--threads", options.threads,
                  "Threads that decode and check the package's blobs, 0 for one per core (default: 0)")
      ->check(THREAD_COUNT)
      ->envname("ZOR_READ_THREADS");
}

}  // namespace zor::tools
