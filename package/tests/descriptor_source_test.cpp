// Reading a message's bytes from a descriptor: on one thread or split into
// pieces read at their offsets on several, the same bytes, the descriptor left
// where a read from start to end leaves it, and the same outcome when the file
// ends early or cannot be read.

#include "descriptor_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/base/testing/scratch_directory.hpp"

namespace zor::package::detail {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr unsigned THREAD_COUNTS[] = {1, 2, 8};

std::vector<std::uint8_t> bytes_of_size(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(DescriptorSource, FillsTheSameBytesOnAnyNumberOfThreadsAndLeavesTheDescriptorAfterThem) {
  const zor::testing::ScratchDirectory scratch("zor-descriptor-source");
  const std::filesystem::path path = scratch / "bytes";
  const std::vector<std::uint8_t> file = bytes_of_size(24 * MiB + 4099);
  write_file(path, file);
  // Below the size that is split, at it, and well past it with a ragged end;
  // from the start of the file and from inside it.
  for (const std::size_t size :
       {DescriptorSource::SPLIT_FROM_BYTES - 1, DescriptorSource::SPLIT_FROM_BYTES, std::size_t{20 * MiB + 13}}) {
    for (const std::size_t from : {std::size_t{0}, std::size_t{4097}}) {
      for (const unsigned threads : THREAD_COUNTS) {
        SCOPED_TRACE(fmt::format("{} bytes from {} on {} threads", size, from, threads));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, static_cast<off_t>(from), SEEK_SET), static_cast<off_t>(from));
        const int watched = ::dup(fd);  // shares the position; outlives the source
        {
          DescriptorSource source(fd, path.string());
          std::vector<std::uint8_t> into(size);
          const auto filled = source.fill(into.data(), size, threads);
          ASSERT_TRUE(filled) << filled.error().to_string();
          EXPECT_TRUE(*filled);
          EXPECT_TRUE(std::equal(into.begin(), into.end(), file.begin() + static_cast<std::ptrdiff_t>(from)));
          EXPECT_EQ(source.bytes_left(), file.size() - from - size);
        }
        EXPECT_EQ(::lseek(watched, 0, SEEK_CUR), static_cast<off_t>(from + size));
        ::close(watched);
      }
    }
  }
}

TEST(DescriptorSource, AFileThatShrankUnderTheReaderEndsItEarlyOnAnyNumberOfThreads) {
  const zor::testing::ScratchDirectory scratch("zor-descriptor-shrunk");
  const std::filesystem::path path = scratch / "bytes";
  constexpr std::size_t SIZE = 20 * MiB;
  // Cut inside the first piece, inside the last, and one byte short.
  for (const std::size_t kept : {std::size_t{MiB}, SIZE - 3 * MiB, SIZE - 1}) {
    for (const unsigned threads : THREAD_COUNTS) {
      SCOPED_TRACE(fmt::format("{} bytes kept, {} threads", kept, threads));
      write_file(path, bytes_of_size(SIZE));
      DescriptorSource source(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path.string());
      std::filesystem::resize_file(path, kept);
      std::vector<std::uint8_t> into(SIZE);
      const auto filled = source.fill(into.data(), SIZE, threads);
      ASSERT_TRUE(filled) << filled.error().to_string();
      EXPECT_FALSE(*filled);
    }
  }
}

TEST(DescriptorSource, ADescriptorThatCannotBeReadFailsAlikeOnAnyNumberOfThreads) {
  const zor::testing::ScratchDirectory scratch("zor-descriptor-unreadable");
  const std::filesystem::path path = scratch / "bytes";
  write_file(path, bytes_of_size(12 * MiB));
  for (const unsigned threads : THREAD_COUNTS) {
    SCOPED_TRACE(threads);
    DescriptorSource source(::open(path.c_str(), O_WRONLY | O_CLOEXEC), path.string());
    std::vector<std::uint8_t> into(12 * MiB);
    const auto filled = source.fill(into.data(), into.size(), threads);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().to_string(),
              fmt::format("Cap'n Proto error: read(\"{}\"): Bad file descriptor", path.string()));
  }
}

}  // namespace
}  // namespace zor::package::detail
