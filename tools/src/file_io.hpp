#pragma once
// Reading and writing the files a `zor` command is given. Failures come back as
// a text that names the file and the operating system's reason, ready to print.
// A file is written whole or not at all: its bytes go to a temporary file in the
// target's folder, renamed over the target once complete.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace zor::tools {

// The whole file; "PATH: reason" when it cannot be opened or read.
tl::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path);

// The whole file, or all of standard input for "-" ("standard input: reason").
tl::expected<std::vector<std::uint8_t>, std::string> read_file_or_stdin(const std::string& path);

// Whether `path` could be written now, checked without creating anything
// ("-", standard output, always can): "PATH: reason" when its folder is
// missing or closed to new files, or it is a directory or a read-only file.
tl::expected<void, std::string> check_writable(const std::string& path);

// A file being written whole or not at all: a temporary file beside `path`,
// which commit() renames over it; destroyed uncommitted, the temporary file is
// removed. A target that exists and is not a regular file (a device, a pipe)
// is written in place, as it cannot be replaced; "-" is standard output.
class FileReplacement {
 public:
  static tl::expected<FileReplacement, std::string> create(const std::string& path);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  // Where the bytes go.
  int fd() const { return fd_; }
  // The target's name for messages ("standard output" for "-").
  const std::string& name() const { return name_; }
  // Closes the file and puts it in place; "PATH: reason" on failure, when
  // nothing is left behind.
  tl::expected<void, std::string> commit();

 private:
  FileReplacement(std::string name, std::string target, std::string temporary, int fd)
      : name_(std::move(name)), target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
  void discard();

  std::string name_;
  std::string target_;     // the file renamed over; empty when written in place
  std::string temporary_;  // empty when written in place
  int fd_;
};

// Writes `bytes` to `path` whole or not at all, or to standard output when
// `path` is "-"; the error names the file ("standard output" for "-") and the
// reason, including a short write such as on a full device.
tl::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace zor::tools
