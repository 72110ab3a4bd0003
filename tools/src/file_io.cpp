/*
 * Reads whole files or standard input into memory, and writes output through a FileReplacement
 * that owns a descriptor and perhaps a temporary file. create checks the target and picks standard
 * output, writing in place or a temporary file; the caller writes to fd(), then commit closes it
 * and renames if needed. Destruction without a commit discards the temporary file. System failures
 * become text through one helper, which needs errno before another call changes it.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "zor/runtime/read_file.hpp"

namespace zor::tools {

namespace {

std::string reason(const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Writes everything, retrying short writes; false with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  // If write takes 4 of 10 bytes, the span shrinks to the remaining 6 and the loop goes on. A
  // signal that interrupts the call before it writes causes a retry, and empty input makes no
  // call.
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

// A bare name such as "out.bin" has an empty parent path, which access could not look up, so it
// becomes ".".
std::string folder_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  return runtime::read_file(path).map_error(
      [&](const runtime::FileError& error) { return reason(path, error.source.value()); });
}

tl::expected<std::vector<std::uint8_t>, std::string> read_file_or_stdin(const std::string& path) {
  if (path != "-") return read_file(path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    // A short read is normal for a pipe or terminal, so just a return of 0 means the end of input.
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(reason("standard input", errno));
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

// The answer holds for this moment alone; create() can still fail later and reports that itself.
tl::expected<void, std::string> check_writable(const std::string& path) {
  if (path == "-") return {};
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    // Directories are refused before the access test, which a writable directory would pass.
    if (S_ISDIR(status.st_mode)) return tl::unexpected(reason(path, EISDIR));
    if (::access(path.c_str(), W_OK) != 0) return tl::unexpected(reason(path, errno));
    if (!S_ISREG(status.st_mode)) return {};  // written in place
    // A regular file is replaced through its folder, wherever a link to it lies.
    std::error_code error;
    const std::string target = std::filesystem::canonical(path, error).string();
    if (error) return tl::unexpected(reason(path, error.value()));
    // Creating the temporary file and renaming it need write and search permission on the folder,
    // beyond write permission on the file itself.
    if (::access(folder_of(target).c_str(), W_OK | X_OK) != 0) return tl::unexpected(reason(path, errno));
    return {};
  }
  // ENOENT means the file or its folder is missing; the folder test that follows tells them apart,
  // since access fails on a missing folder.
  if (errno != ENOENT) return tl::unexpected(reason(path, errno));
  if (::access(folder_of(path).c_str(), W_OK | X_OK) != 0) return tl::unexpected(reason(path, errno));
  return {};
}

tl::expected<FileReplacement, std::string> FileReplacement::create(const std::string& path) {
  if (path == "-") return FileReplacement("standard output", "", "", STDOUT_FILENO);
  if (auto writable = check_writable(path); !writable) return tl::unexpected(writable.error());
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    // Without O_CREAT, a node that disappeared since the stat is an error rather than a new
    // regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(reason(path, errno));
    return FileReplacement(path, "", "", fd);
  }
  std::error_code error;
  // weakly_canonical accepts a name that does not exist yet, and resolves links so that the rename
  // replaces the file a link points to and leaves the link alone.
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  if (error) return tl::unexpected(reason(path, error.value()));
  // A name no other writer of this folder picks; the kernel applies the umask to 0666, as for any new file.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // "out.bin", process 4242 and counter 0 it is ".out.bin.4242-0.partial".
    const std::string temporary =
        (target.parent_path() / fmt::format(".{}.{}-{}.partial", target.filename().string(), ::getpid(),
                                            counter.fetch_add(1, std::memory_order_relaxed)))
            .string();
    // O_EXCL refuses a name already in use, such as a leftover of an earlier process with the same
    // id; the loop then tries the next counter value.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return FileReplacement(path, target.string(), temporary, fd);
    if (errno != EEXIST) return tl::unexpected(reason(path, errno));
  }
}

// The source is left with no descriptor and an empty temporary name, so its destructor neither
// closes nor removes what the new object now owns.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)) {}

FileReplacement::~FileReplacement() { discard(); }

// Resetting both fields makes a second call harmless, as happens when commit fails and the
// destructor runs afterwards. Standard output is left open.
void FileReplacement::discard() {
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

tl::expected<void, std::string> FileReplacement::commit() {
  if (fd_ == STDOUT_FILENO) {
    fd_ = -1;
    return {};
  }
  // The descriptor is given up before closing, so discard() cannot close the same number again
  // after a failure.
  const int fd = std::exchange(fd_, -1);
  // Delayed write errors can surface at close, so a failed close skips the rename and the old
  // target stays. In-place writing has no temporary name and ends with the close.
  if (::close(fd) != 0 || (!temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0)) {
    // errno is saved first because the unlink in discard() may overwrite it.
    const int error = errno;
    discard();
    return tl::unexpected(reason(name_, error));
  }
  temporary_.clear();
  return {};
}

tl::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto file = FileReplacement::create(path);
  if (!file) return tl::unexpected(file.error());
  // On a failed write the message is built before `file` is destroyed, so its clean-up cannot
  // disturb errno; that destruction removes the partial file.
  if (!write_all(file->fd(), bytes)) return tl::unexpected(reason(file->name(), errno));
  return file->commit();
}

}  // namespace zor::tools
