/*
 * Reads a whole file into memory through POSIX calls, or returns its path with the system error
 * that stopped it.
 */
#include "zor/runtime/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zor/driver/error.hpp"

namespace zor::runtime {

std::string FileError::to_string() const {
  return fmt::format("cannot read {}: {}", path.string(), driver::os_error_text(source));
}

tl::expected<std::vector<std::uint8_t>, FileError> read_file(const std::filesystem::path& path) {
  auto failure = [&](int error) {
    return tl::unexpected(FileError{path, std::error_code(error, std::system_category())});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read before any data arrives is no failure, so try again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return failure(error);
    }
    if (got == 0) break;
    // A read may come back short: append just the bytes got; only 0 ends the loop.
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace zor::runtime
