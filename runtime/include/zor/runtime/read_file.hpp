#pragma once
// read_file: a whole file as bytes, for what the stack takes as bytes: the
// device configuration file, the bootloader image, a host call's input.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace zor::runtime {

// A file that could not be read whole: its path and the operating system's error.
struct FileError {
  std::filesystem::path path;
  std::error_code source;

  // "cannot read /etc/zor/device.cfg: No such file or directory (os error 2)".
  std::string to_string() const;

  friend bool operator==(const FileError&, const FileError&) = default;
};

// Every byte of the file at `path`, read to its end.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, FileError> read_file(const std::filesystem::path& path);

}  // namespace zor::runtime

template <>
struct fmt::formatter<zor::runtime::FileError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const zor::runtime::FileError& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), context);
  }
};
