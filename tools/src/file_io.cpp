#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zor/runtime/read_file.hpp"

namespace zor::tools {

namespace {

std::string reason(const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Writes everything, retrying short writes; false with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  return runtime::read_file(path).map_error(
      [&](const runtime::FileError& error) { return reason(path, error.source.value()); });
}

tl::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (path == "-") {
    if (!write_all(STDOUT_FILENO, bytes)) return tl::unexpected(reason("standard output", errno));
    return {};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(reason(path, errno));
  if (!write_all(fd, bytes)) {
    const int error = errno;
    ::close(fd);
    return tl::unexpected(reason(path, error));
  }
  if (::close(fd) != 0) return tl::unexpected(reason(path, errno));
  return {};
}

}  // namespace zor::tools
