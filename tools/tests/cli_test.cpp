// The `zor` command's conventions: version, help, exit statuses of usage
// errors, verbosity anywhere on the line, JSON events.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;

// Runs the built command as a child process, so the tests see what a user's shell would: the exit
// status and the two output streams. Each test gets a scratch directory of its own, where the
// captured output goes.
class Cli : public ::testing::Test {
 protected:
  // The arguments go into the shell line unquoted, so the shell splits them into words and an
  // empty string means no arguments at all; only the command's own path is quoted.
  CommandResult zor(const std::string& arguments) {
    return testing::run_command(fmt::format("'{}' {}", ZOR_COMMAND, arguments), dir_);
  }

  zor::testing::ScratchDirectory scratch_{"zor-cli-test"};
  // A reference into `scratch_`, which therefore has to be declared before it.
  const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(Cli, UsageErrorsExitTwoWithTheUsageOnStandardError) {
  // `message` is a prefix of standard error and `usage` the start of a later line, so a case pins
  // only as much as it spells out: "zor: " alone leaves the wording open, while a message ending
  // in a newline fixes the whole first line.
  struct Case {
    std::string arguments;
    std::string message;
    std::string usage;
  };
  // The test creates none of the files or devices named here, so status 2 has to come from the
  // arguments alone. The counts 0 and 257 lie just outside the accepted range of 1 to 256. The two
  // --device pairs differ in kind: the same path given twice, and different paths whose last
  // component is the same.
  const Case cases[] = {
      {"", "zor: a subcommand is required", "usage: zor [OPTIONS] SUBCOMMAND"},
      {"--bogus", "zor: unknown option \"--bogus\"", "usage: zor [OPTIONS] SUBCOMMAND"},
      {"frobnicate", "zor: unknown subcommand \"frobnicate\"", "usage: zor [OPTIONS] SUBCOMMAND"},
      {"-v frobnicate", "zor: unknown subcommand \"frobnicate\"", "usage: zor [OPTIONS] SUBCOMMAND"},
      {"package verify", "zor: FILE is required", "usage: zor package verify [OPTIONS] FILE"},
      {"package", "zor: A subcommand is required", "usage: zor package [OPTIONS] SUBCOMMAND"},
      {"package tile-image x.zpkg seven", "zor: ", "usage: zor package tile-image [OPTIONS] FILE TILE"},
      {"run x.zpkg --config c.cfg", "zor: --bootloader is required", "usage: zor run [OPTIONS] PACKAGE"},
      {"run x.zpkg --bootloader b --config c --emulate --device /dev/zor1", "zor: --device excludes --emulate",
       "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --emulate-devices 2 --device /dev/zor1",
       "zor: --device excludes --emulate-devices", "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --emulate --emulate-devices 2",
       "zor: --emulate excludes --emulate-devices", "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --emulate-devices 0",
       "zor: --emulate-devices: Value \"0\" is not a whole number of devices from 1 to 256", "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --emulate-devices 257",
       "zor: --emulate-devices: Value \"257\" is not a whole number of devices from 1 to 256", "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --device /dev/zor1 --device /dev/zor1",
       "zor: --device: /dev/zor1 is given twice\n", "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --device /a/zor1 --device /b/zor1",
       "zor: --device: /a/zor1 and /b/zor1 have the same name, zor1, which names each device's output file\n",
       "usage: zor run"},
      {"run x.zpkg --bootloader b --config c --device /dev/zor1 --device /dev/zor2 --output -",
       "zor: --output: with several devices, --output names a directory, not standard output\n", "usage: zor run"},
      {"--log-format yaml package info x", "zor: --log-format: ", "usage: zor"},
      {"help nope", "zor: unknown subcommand \"nope\"", "usage: zor help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CommandResult run = zor(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    // The newline in front makes the usage begin a line of its own, after the message.
    EXPECT_NE(run.err.find("\n" + c.usage), std::string::npos) << run.err;
    // Standard output stays empty, so a usage error can't be mistaken for a result by whatever
    // reads it.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Cli, VersionAndHelp) {
  const CommandResult version = zor("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("zor ") + ZOR_VERSION + "\n");

  // Both spellings of help, for a top-level subcommand and for a nested one, have to succeed.
  for (const std::string arguments : {"help run", "run --help", "help package verify", "package verify -h"}) {
    SCOPED_TRACE(arguments);
    const CommandResult help = zor(arguments);
    EXPECT_EQ(help.status, 0) << help.err;
    // Looks for an option of the subcommand asked about, --bootloader for run and --json for
    // package verify, so that the general help would not do in its place.
    EXPECT_NE(help.out.find(arguments.find("run") != std::string::npos ? "--bootloader" : "--json"), std::string::npos)
        << help.out;
  }
  const CommandResult overview = zor("help");
  EXPECT_EQ(overview.status, 0);
  for (const char* subcommand : {"run", "device", "package", "sample", "help"}) {
    EXPECT_NE(overview.out.find(subcommand), std::string::npos) << subcommand;
  }
}

// Uses a real sample package, because the events checked here are logged while a valid package is
// read.
TEST_F(Cli, VerbosityWorksAnywhereAndEventsCanBeJson) {
  const auto sample = writers::make_sample_set();
  writers::write_sample_set(dir_ / "sample", sample);
  const std::string package = (dir_ / "sample" / writers::SAMPLE_PACKAGE).string();
  // The flag stands before the subcommand, between its two words, and after the file; each place
  // must have the same effect.
  for (const std::string& arguments :
       {"-v package verify " + package, "package -v verify " + package, "package verify " + package + " -v"}) {
    SCOPED_TRACE(arguments);
    const CommandResult run = zor(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("INFO  zor_package: application package read tiles=64"), std::string::npos) << run.err;
  }

  // The format option comes last on the line here, after the subcommand and its file, unlike in
  // the usage-error case that puts it first.
  const CommandResult json = zor("package verify " + package + " -vv --log-format json");
  EXPECT_EQ(json.status, 0) << json.err;
  std::istringstream lines(json.err);
  std::string line;
  int events = 0;
  while (std::getline(lines, line)) {
    // Parsing throws on a line that is not JSON, which fails the test, so no plain text may be
    // mixed in with the events.
    const auto event = nlohmann::json::parse(line);
    EXPECT_TRUE(event.at("timestamp").get<std::string>().ends_with("Z")) << line;
    EXPECT_EQ(event.at("target"), "zor_package");
    EXPECT_TRUE(event.at("fields").is_object());
    if (event.at("message") == "application package read") {
      // Compared as a number: the string "64" would not be equal, so the field has to keep its
      // type in JSON.
      EXPECT_EQ(event.at("fields").at("tiles"), 64);
    }
    ++events;
  }
  // Without a minimum, an empty standard error would skip the loop and pass.
  EXPECT_GE(events, 2);
}

}  // namespace
}  // namespace zor::tools
