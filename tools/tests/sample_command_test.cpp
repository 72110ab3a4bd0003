// `zor sample`: the sample set, and a smoke.env the shell reads back unchanged
// wherever the directory is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "command_runner.hpp"
#include "zor/base/testing/scratch_directory.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;

// One shell word holding `text` exactly.
std::string word(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the word, adds a
  // double-quoted quote and reopens it: it's becomes 'it'"'"'s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return quoted + "'";
}

TEST(SampleCommand, SmokeEnvQuotesPathsWithSpacesQuotesAndDollars) {
  const zor::testing::ScratchDirectory scratch_directory("zor-sample-test");
  const fs::path& scratch = scratch_directory.path();
  // Unquoted in smoke.env, the spaces would split the value, $HOME and the backticks would expand,
  // and the lone quote would never close.
  const fs::path directory = scratch / "my samples $HOME it's `here`";
  const auto written =
      testing::run_command(fmt::format("'{}' sample {}", ZOR_COMMAND, word(directory.string())), scratch);
  ASSERT_EQ(written.status, 0) << written.err;
  for (const char* variable : {"ZOR_SMOKE_PACKAGE", "ZOR_BOOTLOADER", "ZOR_CONFIG", "ZOR_SMOKE_INPUT"}) {
    SCOPED_TRACE(variable);
    fs::path env = directory / "smoke.env";
    // The path travels as $0, outside the script's text, so only smoke.env's own quoting is
    // tested; printf %s adds no newline that would spoil the path.
    const auto read_back = testing::run_command(
        fmt::format("bash -c '. \"$0\" && printf %s \"${}\"' {}", variable, word(env.string())), scratch);
    EXPECT_EQ(read_back.status, 0) << read_back.err;
    // An unset variable reads back empty and fails here.
    EXPECT_TRUE(read_back.out.starts_with(directory.string() + "/")) << read_back.out;
    EXPECT_TRUE(fs::exists(read_back.out)) << read_back.out;
  }
}

}  // namespace
}  // namespace zor::tools
