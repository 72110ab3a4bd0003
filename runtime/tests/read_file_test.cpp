// read_file: whole files, however long, and errors that name the file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zor/base/testing/scratch_directory.hpp"
#include "zor/runtime/read_file.hpp"

namespace zor::runtime {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own scratch directory, since a new fixture object is built for
// every test.
class ReadFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary that dies at the end of its statement, which flushes and closes the
  // file. The bytes are therefore on disk before the path reaches read_file.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = directory_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  zor::testing::ScratchDirectory scratch_{"zor-read-file"};
  // A reference into scratch_, so it has to stay declared after it: members are initialized in
  // declaration order.
  const std::filesystem::path& directory_ = scratch_.path();
};

TEST_F(ReadFileTest, ReadsEveryByteToTheEnd) {
  // Empty, one byte, and longer than one read of the file.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{200'003}}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(length);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts later blocks, so lost or swapped blocks
    // show up. Byte 0 is 0, while byte 256 is 1792 + 1, which truncates to 1.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto read = read_file(write("file-" + std::to_string(length), bytes));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, bytes);
  }
}

TEST_F(ReadFileTest, AFileThatCannotBeReadIsNamedWithTheSystemsError) {
  struct Row {
    fs::path path;
    int error;
    std::string text;
  };
  // The two rows fail differently: a missing name cannot be opened, while Linux lets a directory
  // be opened read-only and refuses the read with EISDIR.
  const fs::path missing = directory_ / "missing.cfg";
  const Row rows[] = {
      {missing, ENOENT, "cannot read " + missing.string() + ": No such file or directory (os error 2)"},
      {directory_, EISDIR, "cannot read " + directory_.string() + ": Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto read = read_file(row.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().path, row.path);
    EXPECT_EQ(read.error().source.value(), row.error);
    EXPECT_EQ(read.error().to_string(), row.text);
    EXPECT_EQ(fmt::format("{}", read.error()), row.text);
  }
}

}  // namespace
}  // namespace zor::runtime
