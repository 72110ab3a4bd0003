// A large read from a regular file is split into one piece per thread, each
// read at its own offset with pread and ending on a huge-page boundary of the
// memory it fills, so that each thread faults in pages of its own. The pieces
// are judged in file order: the first that ends early or fails decides, as it
// would have for a read from start to end.

#include "descriptor_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "huge_page_memory.hpp"

namespace zor::package::detail {

namespace {

constexpr std::uintptr_t HUGE_PAGE_BYTES = HugePageMemory::HUGE_PAGE_BYTES;

// How one piece of a split read went: whole, ended early, or failed with an errno.
struct PieceOutcome {
  bool ended_early = false;
  int error = 0;
};

PieceOutcome read_piece(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return {.ended_early = true};
    } else if (errno != EINTR) {
      return {.error = errno};
    }
  }
  return {};
}

}  // namespace

DescriptorSource::DescriptorSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  struct stat status {};
  if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position >= 0) {
      left_ = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, position) - position);
      position_ = static_cast<std::uint64_t>(position);
    }
  }
}

DescriptorSource::~DescriptorSource() {
  if (fd_ >= 0) ::close(fd_);
}

PackageError DescriptorSource::read_failure(int error) const {
  const char* reason = std::strerror(error);
  return PackageError::capnp(path_.empty() ? fmt::format("read(): {}", reason)
                                           : fmt::format("read(\"{}\"): {}", path_, reason));
}

tl::expected<std::size_t, PackageError> DescriptorSource::read_some(std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, size);
    if (got >= 0) {
      if (left_) *left_ -= std::min(*left_, static_cast<std::uint64_t>(got));
      if (position_) *position_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) return tl::unexpected(read_failure(errno));
  }
}

tl::expected<bool, PackageError> DescriptorSource::fill(std::uint8_t* into, std::size_t size, unsigned threads) {
  const std::size_t pieces = std::min<std::size_t>(threads, size / (SPLIT_FROM_BYTES / 2));
  if (!position_ || size < SPLIT_FROM_BYTES || pieces < 2) return ByteSource::fill(into, size, threads);

  // Piece k runs up to the first huge-page boundary at or after k/pieces of the way.
  std::vector<std::size_t> ends(pieces);
  const auto start = reinterpret_cast<std::uintptr_t>(into);
  for (std::size_t piece = 0; piece + 1 < pieces; ++piece) {
    const std::uintptr_t even = start + size / pieces * (piece + 1);
    ends[piece] = std::min<std::size_t>(size, (even + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES - start);
  }
  ends.back() = size;
  std::vector<PieceOutcome> outcomes(pieces);
  auto read = [&](std::size_t piece) {
    const std::size_t begin = piece == 0 ? 0 : ends[piece - 1];
    outcomes[piece] = read_piece(fd_, into + begin, ends[piece] - begin, *position_ + begin);
  };
  {
    std::vector<std::jthread> helpers;
    std::size_t next = 1;
    try {
      for (; next < pieces; ++next) helpers.emplace_back(read, next);
    } catch (const std::system_error&) {
      // No more threads to be had: this one reads the pieces left.
    }
    read(0);
    for (; next < pieces; ++next) read(next);
  }  // joined: every outcome is written

  for (const PieceOutcome& outcome : outcomes) {
    if (outcome.error != 0) return tl::unexpected(read_failure(outcome.error));
    if (outcome.ended_early) return false;
  }
  // The descriptor is left where a read from start to end would have left it.
  *position_ += size;
  *left_ -= std::min<std::uint64_t>(*left_, size);
  ::lseek(fd_, static_cast<off_t>(*position_), SEEK_SET);
  return true;
}

}  // namespace zor::package::detail
