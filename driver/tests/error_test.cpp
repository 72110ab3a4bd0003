// DriverError's display and debug forms, and the package errors it wraps.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/error.hpp"

namespace zor::driver {
namespace {

// Display text is checked through both to_string and fmt's {}, since fmt uses its own formatter
// and could drift from the method. The errno rows spell out the number and the system's message,
// so the expected text holds for Linux numbering, where ENOTTY is 25.
TEST(DriverError, DisplayAndDebugFormsOfEachVariant) {
  struct Row {
    DriverError error;
    const char* display;
    const char* debug;
  };
  // The row holding say "hi" separates the two forms: display passes the quotes through, debug
  // escapes them. The PackageError row becomes a DriverError by implicit conversion, and both its
  // texts nest those of the inner error.
  const std::vector<Row> rows = {
      {DriverError::io("open ZOR device", ENOENT), "open ZOR device: No such file or directory (os error 2)",
       R"(Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } })"},
      {DriverError::io("attach ZOR", ENOTTY), "attach ZOR: Inappropriate ioctl for device (os error 25)",
       R"(Io { operation: "attach ZOR", source: Os { code: 25, message: "Inappropriate ioctl for device" } })"},
      {DriverError::invalid("NUL in path"), "invalid device data: NUL in path", R"(Invalid("NUL in path"))"},
      {DriverError::invalid(R"(say "hi")"), R"(invalid device data: say "hi")", R"(Invalid("say \"hi\""))"},
      {DriverError::timeout("mark 1 not acknowledged"), "device timeout: mark 1 not acknowledged",
       R"(Timeout("mark 1 not acknowledged"))"},
      {package::PackageError::invalid("build digest mismatch"), "package error: invalid package: build digest mismatch",
       R"(Package(Invalid("build digest mismatch")))"},
      {DriverError::elf("not an ELF file"), "ELF error: not an ELF file", R"(Elf("not an ELF file"))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(fmt::format("{}", row.error), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

// The comparison with std::errc needs more than the right number: the source's category must also
// map ENOMEM to the portable condition.
TEST(DriverError, IoKeepsTheOsErrorNumber) {
  const DriverError error = DriverError::io("map configuration BAR", ENOMEM);
  ASSERT_TRUE(error.is<DriverError::Io>());
  EXPECT_EQ(error.get<DriverError::Io>()->operation, "map configuration BAR");
  EXPECT_EQ(error.get<DriverError::Io>()->source.value(), ENOMEM);
  EXPECT_EQ(error.get<DriverError::Io>()->source, std::errc::not_enough_memory);
}

TEST(DriverError, IoOwnsItsOperationText) {
  // Declared outside the block so that the error outlives the string it was made from.
  std::optional<DriverError> error;
  {
    std::string operation = "detach host buffer ";
    operation += std::to_string(7);
    error = DriverError::io(operation, EIO);
    // Overwriting at the same length reuses the string's storage, so an error that kept a view of
    // it would print x's.
    operation.assign(operation.size(), 'x');
  }
  EXPECT_EQ(error->to_string(), "detach host buffer 7: Input/output error (os error 5)");
}

TEST(DriverError, PackageErrorsPassUpUnchanged) {
  const package::PackageError inner = package::PackageError::schema_enum(7);
  const DriverError error = inner;
  ASSERT_TRUE(error.is<DriverError::Package>());
  EXPECT_EQ(error.get<DriverError::Package>()->error, inner);
  // The expected texts are built from the inner error's own, so only the wrapper is fixed here.
  EXPECT_EQ(error.to_string(), "package error: " + inner.to_string());
  EXPECT_EQ(error.debug(), "Package(" + inner.debug() + ")");
}

TEST(IoError, TakesTheCallingThreadsErrno) {
  // Set directly before the call, because a library call in between could change errno.
  errno = EAGAIN;
  const DriverError error = io_error("notify reset");
  const auto* io = error.get<DriverError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->operation, "notify reset");
  EXPECT_EQ(io->source.value(), EAGAIN);
}

}  // namespace
}  // namespace zor::driver
