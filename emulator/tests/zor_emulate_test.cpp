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

// Faults a preloaded node can see although it never sees a store: how a host
// buffer was mapped and when it was unmapped, and the autoloader's start as its
// registers show it. Each is reported by name, and fails a command that succeeded.
struct NodeFault {
  const char* mode;
  const char* violation;
};

TEST_F(ZorEmulate, HostFaultsSeenAtTheNodeAreReportedByName) {
  const NodeFault faults[] = {
      {"buffer-flags", "host buffer index 3 mapped with protection 0x3 and flags 0x22, expected 0x3 and 0x8022"},
      {"unmap-attached", "host memory of buffer index 3 unmapped while attached"},
      {"descriptor-command",
       "autoloader start 0x10113f that takes the descriptor has stray bits 0x1000, expected only bits 0 to 5, 8 and "
       "20"},
      {"descriptor-address",
       "autoloader descriptor address 0x2000000, expected 0x2000000 with the descriptor's length (1 to 4 KiB) from bit "
       "10"},
  };
  // The same buffer mapped as the driver maps it and unmapped once detached is no fault.
  const Outcome clean = run(probe("host-buffer"));
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.err.find("zor-emulate: no protocol violations"), std::string::npos) << clean.err;
  for (const NodeFault& fault : faults) {
    SCOPED_TRACE(fault.mode);
    const Outcome outcome = run(probe(fault.mode));
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("zor-emulate: protocol violation: ") + fault.violation), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("zor-emulate: protocol violation: ", outcome.err.find("protocol violation: ") + 1),
              std::string::npos)
        << "one violation only: " << outcome.err;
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
