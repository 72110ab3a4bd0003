// The hardware smoke bodies run in-process against the emulated device: the
// environment they read, how they pass, and the messages they fail with.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "smoke/scoped_environment.hpp"
#include "smoke/smoke_tests.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/base/utf8.hpp"
#include "zor/driver/testing/configuration_image.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::smoke {
namespace {

using driver::testing::configuration_image;

// Each row puts one value in a probe variable for a single pass of the loop. A nullopt value
// actively unsets it, so the "unset" row holds even if the test process inherited that variable.
TEST(Required, ReturnsTextAndFailsOnUnsetOrInvalidText) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> result;  // nullopt: fails with the required message
  };
  // FF and FE occur nowhere in UTF-8, so that row fails just like an unset variable. An empty
  // string does count as a value and comes back as it is.
  const std::vector<Row> rows = {
      {"unset", std::nullopt, std::nullopt},
      {"not UTF-8", std::string("/tmp/\xff\xfe"), std::nullopt},
      {"empty", std::string(""), std::string("")},
      {"a path", std::string("/etc/zor/device.cfg"), std::string("/etc/zor/device.cfg")},
      {"non-ASCII text", std::string("/tmp/na\xc3\xafve"), std::string("/tmp/na\xc3\xafve")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment environment({{"ZOR_SMOKE_PROBE", row.value}});
    std::string result;
    // When required() throws, the assignment never happens and `result` stays empty, so it is
    // compared only for rows that expect a value.
    const auto failure = failure_of([&] { result = required("ZOR_SMOKE_PROBE"); });
    if (row.result) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(result, *row.result);
    } else {
      EXPECT_EQ(failure, "ZOR_SMOKE_PROBE must be set for hardware smoke tests");
    }
  }
}

TEST(ValidUtf8, AcceptsShortestFormsOnly) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  // The rejected rows break different rules. For example, E2 28 AC starts a three-byte sequence,
  // but 28 lies outside the continuation range 80 to BF. F5 is no lead byte at all, since it would
  // start beyond U+10FFFF.
  const std::vector<Row> rows = {
      {"", true},
      {"/dev/zor0", true},
      {"\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last code point
      {"\x80", false},              // a lone continuation byte
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},      // cut short
      {"\xe2\x28\xac", false},  // bad continuation
      {"\xff", false},
  };
  // PrintToString escapes unprintable bytes, so a failing row can be told from the others in the
  // test log.
  for (const Row& row : rows) EXPECT_EQ(valid_utf8(row.bytes), row.valid) << ::testing::PrintToString(row.bytes);
}

class DeviceInitializes : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (directory_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is handed out.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Must stay declared above `directory_`, which is a reference bound to this object's path.
  zor::testing::ScratchDirectory scratch_{"zor-smoke"};
  const std::filesystem::path& directory_ = scratch_.path();
};

TEST_F(DeviceInitializes, PassesOrFailsWithItsMessage) {
  const std::string good = write_file("good.cfg", configuration_image({{0x1000, 1}, {0x302C, 1}}));
  const std::string short_image = write_file("short.cfg", std::vector<std::uint8_t>(11, 0));
  const std::string missing = (directory_ / "missing.cfg").string();
  // Shared by the empty path and by /dev/zor3: both opens are expected to end in errno 2.
  const std::string open_failure =
      R"(Runtime::open failed: Driver(Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } }))";
  struct Row {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> config;
    std::optional<std::string> failure;
    // Whether Runtime::open was reached. It is false exactly where the configuration could not be
    // obtained, because the body reads that file first.
    bool device_touched;
  };
  // A device name that is not UTF-8 falls back to /dev/zor0 and passes, while an empty one is
  // valid text and reaches open() unchanged.
  const std::vector<Row> rows = {
      {"default device", std::nullopt, good, std::nullopt, true},
      {"named device", "/dev/zor0", good, std::nullopt, true},
      {"device not UTF-8 counts as unset", "/dev/\xff", good, std::nullopt, true},
      {"empty device path is used as it is", "", good, open_failure, true},
      {"missing node", "/dev/zor3", good, open_failure, true},
      {"configuration unset", std::nullopt, std::nullopt, "ZOR_CONFIG must be set for hardware smoke tests", false},
      {"configuration not UTF-8", std::nullopt, "/tmp/\xc0\xaf", "ZOR_CONFIG must be set for hardware smoke tests",
       false},
      {"configuration file missing", std::nullopt, missing,
       "cannot read " + missing + ": No such file or directory (os error 2)", false},
      {"configuration is a directory", std::nullopt, directory_.string(),
       "cannot read " + directory_.string() + ": Is a directory (os error 21)", false},
      {"configuration of 11 bytes", std::nullopt, short_image,
       R"(Runtime::open failed: Driver(Invalid("bad configuration image")))", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment environment({{"ZOR_DEVICE", row.device}, {"ZOR_CONFIG", row.config}});
    // A new emulator for each row, so the log and the counts below belong to that row alone.
    emulator::Emulator emulator;

    EXPECT_EQ(failure_of([&] { device_initializes(emulator); }), row.failure);
    // Signal blocks are expected even in rows where opening fails, so this tells an attempted open
    // from none, not success from failure.
    EXPECT_EQ(emulator.signal_blocks() != 0, row.device_touched);
    if (!row.device_touched) {
      EXPECT_TRUE(emulator.log().empty());
    }
    // By now the runtime has been destroyed, on return or by unwinding, so passing and failing
    // rows alike must leave no descriptor or mapping behind.
    EXPECT_EQ(emulator.open_descriptors(), 0u);
    EXPECT_EQ(emulator.config_mappings(), 0u);
    EXPECT_EQ(emulator.violations(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zor::smoke
