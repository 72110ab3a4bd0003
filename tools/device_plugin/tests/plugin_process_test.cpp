// zor-device-plugin as the DaemonSet runs it: a process that serves until
// SIGTERM and leaves no socket behind, and refuses a bad command line.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zor/base/testing/scratch_directory.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The plugin started with `arguments`, its standard error into `stderr_path`.
pid_t start_plugin(const std::vector<std::string>& arguments, const std::string& stderr_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Truncating gives each start an empty log, so one path can serve several runs in turn.
    const int error = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(error, STDERR_FILENO);
    // The pointers lead into `arguments`, which lives in the child's copy of memory until execv
    // replaces it. The list must end in a null pointer. execv returns only when it fails, and
    // status 127 then differs from the 0 and 2 that the tests expect.
    std::vector<char*> argv{const_cast<char*>(ZOR_DEVICE_PLUGIN_COMMAND)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The process's exit status once it ends, or -1 if it has not within `timeout` (it is then killed).
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout = 10s) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  // With WNOHANG, 0 means that the process still runs. On a timeout it is killed and then waited
  // for, so that no zombie is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A death by signal is mapped above 128: one by SIGTERM, 15, gives 143 and so cannot pass for a
  // clean exit with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool is_socket(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::string contents(const std::string& path) {
  std::ostringstream text;
  // A file that is missing or empty gives an empty string.
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(device_plugin_process, sigterm_stops_it_and_removes_its_socket) {
  zor::testing::ScratchDirectory scratch("zor-plugin-process");
  const std::string log = (scratch / "stderr").string();
  // The plugin names its socket after the resource, with the slash of example.com/zor as an
  // underscore.
  const std::string socket = (scratch / "example.com_zor.sock").string();
  // No kubelet: it serves while retrying its registration.
  const pid_t pid =
      start_plugin({"--plugin-dir", scratch.path().string(), "--kubelet-socket", (scratch / "kubelet.sock").string(),
                    "--devices", (scratch / "zor*").string(), "--resource-name", "example.com/zor"},
                   log);
  ASSERT_GT(pid, 0);
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!is_socket(socket) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // On a failure the log is printed, as the child's own messages are the best clue to why no
  // socket came.
  ASSERT_TRUE(is_socket(socket)) << contents(log);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Status 0 shows that SIGTERM was handled; the default action would give 143. The log is read
  // after the exit, when it is complete.
  EXPECT_EQ(wait_for_exit(pid), 0) << contents(log);
  EXPECT_FALSE(std::filesystem::exists(socket));
  const std::string printed = contents(log);
  EXPECT_NE(printed.find("serving the device plugin socket=" + socket), std::string::npos) << printed;
  EXPECT_NE(printed.find("stopped socket=" + socket), std::string::npos) << printed;
}

TEST(device_plugin_process, refuses_a_bad_command_line_with_status_2) {
  zor::testing::ScratchDirectory scratch("zor-plugin-process");
  const std::string log = (scratch / "stderr").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Each message is searched for as a part of the log, so for the flags it is enough that the
  // error names the flag.
  const Case cases[] = {
      {{"--no-such-flag"}, "--no-such-flag"},
      {{"--resource-name", "zor"}, "the resource name \"zor\" has no domain (e.g. zor.example.com/zor)"},
      {{"--rescan-interval", "0"}, "--rescan-interval"},
  };
  for (const Case& c : cases) {
    const pid_t pid = start_plugin(c.arguments, log);
    ASSERT_GT(pid, 0);
    // Waiting for the end comes before reading the log, which the next start empties.
    EXPECT_EQ(wait_for_exit(pid), 2) << c.message;
    EXPECT_NE(contents(log).find(c.message), std::string::npos) << contents(log);
  }
}

}  // namespace
