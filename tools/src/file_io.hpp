#pragma once
// Reading and writing the files a `zor` command is given. Failures come back as
// a text that names the file and the operating system's reason, ready to print.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace zor::tools {

// The whole file; "PATH: reason" when it cannot be opened or read.
tl::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path);

// Writes `bytes` to `path`, or to standard output when `path` is "-"; the error
// names the file ("standard output" for "-") and the reason, including a short
// write such as on a full device.
tl::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace zor::tools
