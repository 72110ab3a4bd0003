// zor-emulate around commands that use the node in ordinary and less ordinary
// ways: its report, its exit status, the node and its descriptor under dup,
// stat, statx, access and relative paths, as the system's own programs see
// them, and requests racing a close on another thread.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "zor/base/testing/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string err;
};

class ZorEmulate : public ::testing::Test {
 protected:
  std::string node() const { return (directory_ / "zor0").string(); }

  // zor-emulate at the node around `command`, through the shell.
  Outcome run(const std::string& command) const {
    const fs::path err = directory_ / "stderr";
    const std::string line =
        fmt::format("'{}' --node '{}' -- {} >/dev/null 2>'{}'", ZOR_EMULATE_COMMAND, node(), command, err.string());
    const int status = std::system(line.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }
  std::string probe(const std::string& mode) const { return fmt::format("'{}' {} '{}'", NODE_PROBE, mode, node()); }

  zor::testing::ScratchDirectory scratch_{"zor-emulate-test"};
  const std::filesystem::path& directory_ = scratch_.path();
};

TEST_F(ZorEmulate, AViolationFailsACommandThatSucceeded) {
  const Outcome outcome = run(probe("open-read-only"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("zor-emulate: protocol violation: node opened without O_RDWR"), std::string::npos)
      << outcome.err;
}

TEST_F(ZorEmulate, TheReportSurvivesACommandThatAborts) {
  const Outcome outcome = run(probe("crash"));
  EXPECT_EQ(outcome.status, 128 + SIGABRT);
  EXPECT_NE(outcome.err.find("zor-emulate: protocol violation: node opened without O_RDWR"), std::string::npos)
      << outcome.err;
}

TEST_F(ZorEmulate, TheCommandsStatusPassesThroughAndANodeNeverOpenedIsReported) {
  Outcome outcome = run("sh -c 'exit 7'");
  EXPECT_EQ(outcome.status, 7);
  EXPECT_NE(outcome.err.find("zor-emulate: the command never opened " + node()), std::string::npos) << outcome.err;
  outcome = run("true");
  EXPECT_EQ(outcome.status, 0);
}

TEST_F(ZorEmulate, ACommandThatCannotBeRunExitsAsShellsDo) {
  const fs::path not_executable = directory_ / "script";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  EXPECT_EQ(run("'" + not_executable.string() + "'").status, 126);
  EXPECT_EQ(run("'" + (directory_ / "missing").string() + "'").status, 127);
}

TEST_F(ZorEmulate, TheNodeBehavesLikeACharacterDeviceUnderDupStatAccessAndRelativePaths) {
  for (const char* mode : {"dup", "relative", "stat"}) {
    SCOPED_TRACE(mode);
    const Outcome outcome = run(probe(mode));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("zor-emulate: no protocol violations"), std::string::npos) << outcome.err;
  }
}

// Before requests racing a close were refused with EBADF, the first one to lose
// the race ended the command.
TEST_F(ZorEmulate, RequestsRacingACloseOnAnotherThreadFailWithEbadf) {
  const Outcome outcome = run(probe("race"));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("zor-emulate: no protocol violations"), std::string::npos) << outcome.err;
}

// The system's own programs, which reach the node through stat, statx and the
// like as they please, see a character device that its owner may read and write.
TEST_F(ZorEmulate, SystemProgramsSeeTheNodeAsACharacterDevice) {
  const std::string checks[] = {
      fmt::format("test -c '{}'", node()),
      fmt::format("test \"$(stat -c %F '{}')\" = 'character special file'", node()),
      fmt::format("test \"$(stat -c %A '{}')\" = 'crw-------'", node()),
      fmt::format("ls -l '{}' | grep -q '^crw------- '", node()),
  };
  for (const std::string& check : checks) {
    SCOPED_TRACE(check);
    // Through a shell of its own, so that each check's quoting stays as written.
    const fs::path script = directory_ / "check";
    std::ofstream(script) << check << "\n";
    const Outcome outcome = run("sh '" + script.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
}

}  // namespace
