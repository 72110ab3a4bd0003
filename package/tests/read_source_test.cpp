// A read takes the framed message from its source and nothing else: bytes
// after it are never read, a source that ends inside it is an error and not a
// fault, and the limits follow the message, never what surrounds it.

#include "message_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "zor/base/bytes.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/package/application.hpp"
#include "zor/writers/hostile_packages.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::package {
namespace {

using writers::write_package;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string outcome(const tl::expected<Application, PackageError>& result) {
  return result ? std::string("read") : result.error().to_string();
}

// Serves `message` followed by `tail` bytes that exist only as a count, and
// counts every byte it hands out. It may know its size, as a regular file
// does, and may end after `ends_after` bytes while still claiming the rest, as
// a file shrinking under its reader does.
class CountingSource final : public detail::ByteSource {
 public:
  CountingSource(std::vector<std::uint8_t> message, std::uint64_t tail, bool knows_size,
                 std::uint64_t ends_after = std::numeric_limits<std::uint64_t>::max())
      : message_(std::move(message)),
        size_(message_.size() + tail),
        knows_size_(knows_size),
        ends_after_(std::min(ends_after, size_)) {}

  tl::expected<std::size_t, PackageError> read_some(std::uint8_t* into, std::size_t size) override {
    const auto given = static_cast<std::size_t>(std::min<std::uint64_t>(size, ends_after_ - served_));
    for (std::size_t i = 0; i < given; ++i) {
      const std::uint64_t at = served_ + i;
      into[i] = at < message_.size() ? message_[static_cast<std::size_t>(at)] : 0;
    }
    served_ += given;
    return given;
  }

  std::optional<std::uint64_t> bytes_left() const override {
    if (!knows_size_) return std::nullopt;
    return size_ - served_;
  }

  std::uint64_t served() const { return served_; }

 private:
  std::vector<std::uint8_t> message_;
  std::uint64_t size_;
  bool knows_size_;
  std::uint64_t ends_after_;
  std::uint64_t served_ = 0;
};

std::vector<std::uint8_t> bytes_of(const detail::MessageWords& message) {
  const auto words = message.words();
  const auto* first = reinterpret_cast<const std::uint8_t*>(words.data());
  return {first, first + words.size_bytes()};
}

// The smallest valid package with one blob of `blob_bytes`.
std::vector<std::uint8_t> package_of(std::size_t blob_bytes) {
  Application app = testing::minimal_application();
  app.blobs = {testing::make_blob(testing::pattern(blob_bytes, 3, 1))};
  return write_package(app);
}

TEST(ReadSource, BytesAfterTheMessageAreNeverRead) {
  // Large enough that a source without a size grows its buffer several times,
  // and that one with a size reads into huge pages.
  for (const std::size_t blob_bytes : {std::size_t{700} << 10, std::size_t{3} << 20}) {
    SCOPED_TRACE(blob_bytes);
    const std::vector<std::uint8_t> message = package_of(blob_bytes);
    for (const bool knows_size : {true, false}) {
      for (const std::uint64_t tail : {std::uint64_t{0}, std::uint64_t{8}, 64 * 1024 * MiB}) {
        CountingSource source(message, tail, knows_size);
        const auto read = detail::read_framed_message(source);
        ASSERT_TRUE(read) << knows_size << " " << tail << ": " << read.error().to_string();
        EXPECT_EQ(bytes_of(*read), message) << knows_size << " " << tail;
        EXPECT_EQ(source.served(), message.size()) << knows_size << " " << tail;
      }
    }
  }
}

// `message` from sources that end at places inside it: each its own error.
void ends_inside_the_message_is_an_error(const std::vector<std::uint8_t>& message) {
  const std::string before_table = "Cap'n Proto error: Premature EOF: message ends before its segment table";
  const std::string in_table = "Cap'n Proto error: Premature EOF: message ends inside its segment table";
  const std::string in_segments =
      "Cap'n Proto error: Premature EOF: message ends before the segments its table announces";
  struct Case {
    const char* what;
    std::uint64_t ends_after;
    const std::string& error;
  };
  // The segment table: its count word, a size per segment, padded to a word.
  const std::uint64_t table = (std::uint64_t{bytes::load_le<std::uint32_t>(message, 0)} + 1) / 2 * 8 + 8;
  const Case cases[] = {
      {"nothing at all", 0, before_table},          {"three bytes", 3, before_table},
      {"inside the table", table - 2, in_table},    {"right after the table", table, in_segments},
      {"halfway", message.size() / 2, in_segments}, {"one byte short", message.size() - 1, in_segments},
  };
  for (const Case& c : cases) {
    // Knowing its size, the source claims the whole message and a tail: the
    // file shrank after the reader asked.
    for (const bool knows_size : {true, false}) {
      CountingSource source(message, 4096, knows_size, c.ends_after);
      const auto read = detail::read_framed_message(source);
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().to_string(), c.error) << c.what << ", knows its size: " << knows_size;
    }
  }
}

TEST(ReadSource, ASourceThatEndsInsideTheMessageIsAnError) {
  // Small, and large enough to be read into huge pages.
  for (const std::size_t blob_bytes : {std::size_t{256}, std::size_t{3} << 20}) {
    SCOPED_TRACE(blob_bytes);
    ends_inside_the_message_is_an_error(package_of(blob_bytes));
  }
}

TEST(ReadSource, ASourceKnownToHoldLessThanTheTableAnnouncesIsRefusedBeforeReadingOn) {
  // A table announcing 2^32 - 1 words, in a source holding a few bytes more
  // than the table: refused at once, the body neither read nor allocated.
  const std::vector<std::uint8_t> table = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  CountingSource source(table, 64, true);
  const auto read = detail::read_framed_message(source);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "Cap'n Proto error: Premature EOF: message ends before the segments its table announces");
  EXPECT_EQ(source.served(), table.size());
}

// How many pages of `path` from `from` on are in the page cache.
std::size_t cached_pages(const std::filesystem::path& path, std::uint64_t from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(mapped, MAP_FAILED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t first = (static_cast<std::size_t>(from) + page - 1) / page * page;
  std::vector<unsigned char> residency((size - first + page - 1) / page);
  EXPECT_EQ(::mincore(static_cast<std::uint8_t*>(mapped) + first, size - first, residency.data()), 0);
  ::munmap(mapped, size);
  return static_cast<std::size_t>(
      std::count_if(residency.begin(), residency.end(), [](unsigned char r) { return (r & 1) != 0; }));
}

TEST(ReadSource, AValidPackageBeforeAHugeHoleReadsWithoutTouchingTheHole) {
  // The hole is never read: none of its pages comes into the page cache. Its
  // first megabytes are left out of the count, as the kernel may read ahead.
  const Application app = testing::rich_application();
  const zor::testing::ScratchDirectory scratch("zor-read-hole");
  const std::filesystem::path path = scratch / "holed.zpkg";
  writers::write_package_file(path, app);
  const std::uint64_t message_size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, message_size + 256 * MiB);

  const auto read = Application::read_file(path);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, app);
  EXPECT_EQ(cached_pages(path, message_size + 16 * MiB), 0u);
}

TEST(ReadSource, AFileThatEndsInsideTheMessageIsAnError) {
  const std::vector<std::uint8_t> message = write_package(testing::rich_application());
  const zor::testing::ScratchDirectory scratch("zor-read-cut");
  const std::filesystem::path path = scratch / "cut.zpkg";
  for (const std::size_t kept : {std::size_t{2}, std::size_t{6}, message.size() / 2, message.size() - 1}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(kept));
    const auto read = Application::read_file(path);
    ASSERT_FALSE(read) << kept;
    EXPECT_TRUE(read.error().is<PackageError::Capnp>()) << kept;
    EXPECT_TRUE(read.error().to_string().starts_with("Cap'n Proto error: Premature EOF: message ends"))
        << kept << ": " << read.error().to_string();
  }
}

TEST(ReadSource, TheTraversalLimitFollowsTheMessageNotItsSource) {
  // 2^16 empty structs cost a word each to traverse; the message is a few
  // words long. Padding 16 times their cost after it would let a limit
  // derived from the source's length pass them.
  const std::vector<std::uint8_t> hostile =
      writers::write_empty_struct_list_package(writers::RootList::Tiles, 1u << 16);
  const std::string refused = outcome(Application::read(hostile));
  ASSERT_TRUE(refused.starts_with("Cap'n Proto error: Exceeded message traversal limit.")) << refused;

  const zor::testing::ScratchDirectory scratch("zor-read-traversal");
  const std::filesystem::path path = scratch / "padded.zpkg";
  for (const std::size_t padding : {std::size_t{0}, std::size_t{8} << 20}) {
    // Words, so that the copy at offset 0 is word-aligned and read in place.
    std::vector<std::uint64_t> words((hostile.size() + padding) / 8 + 2, 0);
    auto* aligned = reinterpret_cast<std::uint8_t*>(words.data());
    std::memcpy(aligned, hostile.data(), hostile.size());
    const std::span<const std::uint8_t> in_place(aligned, hostile.size() + padding);
    EXPECT_EQ(outcome(Application::read(in_place)), refused) << "in place, padding " << padding;

    std::vector<std::uint8_t> shifted(hostile.size() + padding + 1, 0);
    std::memcpy(shifted.data() + 1, hostile.data(), hostile.size());
    EXPECT_EQ(outcome(Application::read(std::span(shifted).subspan(1))), refused) << "copied, padding " << padding;

    std::istringstream stream(std::string(aligned, aligned + in_place.size()));
    EXPECT_EQ(outcome(Application::read(stream)), refused) << "stream, padding " << padding;

    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(aligned), static_cast<std::streamsize>(in_place.size()));
    EXPECT_EQ(outcome(Application::read_file(path)), refused) << "file, padding " << padding;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(outcome(Application::read(fd)), refused) << "descriptor, padding " << padding;
  }
}

}  // namespace
}  // namespace zor::package
