// zor-emulate around commands that use the node in ordinary and less ordinary
// ways: its report, its exit status, the node and its descriptor under dup,
// stat, statx, access and relative paths, as the system's own programs see
// them, and requests racing a close on another thread.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zor/base/testing/scratch_directory.hpp"

namespace {

// The distribution's interpreter (a python3 found first on PATH may be a
// wrapper script, which would run its own shell and programs under the node).
// The interpreter frees nothing at exit by design; a sanitizer build preloads
// its runtime into every command, and its leak check would fail the run on them.
constexpr const char* PYTHON = "env ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3";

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
  // stat-at-exit: a program's own exit handlers may still reach the node after
  // the preloaded library's statics are gone.
  for (const char* mode : {"dup", "relative", "stat", "stat-at-exit"}) {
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
      {"buffer-flags-mapped-first",
       "host buffer index 3 mapped with protection 0x3 and flags 0x22, expected 0x3 and 0x8022"},
      {"unmap-attached", "host memory of buffer index 3 unmapped while attached"},
      {"descriptor-command",
       "autoloader start 0x10113f that takes the descriptor has stray bits 0x1000, expected only bits 0 to 5, 8 and "
       "20"},
      {"descriptor-address",
       "autoloader descriptor address 0x2000000, expected 0x2000000 with the descriptor's length (1 to 4 KiB) from bit "
       "10"},
  };
  // The same buffer mapped as the driver maps it and unmapped once detached is
  // no fault, whether the program mapped it before or after opening the node.
  for (const char* mode : {"host-buffer", "host-buffer-mapped-first"}) {
    SCOPED_TRACE(mode);
    const Outcome clean = run(probe(mode));
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.err.find("zor-emulate: no protocol violations"), std::string::npos) << clean.err;
  }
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

// zor-emulate's outcome with its standard output as well as its standard error.
struct SeveralOutcome {
  int status;
  std::string out;
  std::string err;
};

class ZorEmulateSeveralNodes : public ZorEmulate {
 protected:
  std::string node(int index) const { return (directory_ / fmt::format("zor{}", index)).string(); }

  // zor-emulate with a device at each of `nodes` (and further `options`) around
  // `command`, through the shell.
  SeveralOutcome run_at(const std::vector<std::string>& nodes, const std::string& command,
                        std::string options = "") const {
    for (const std::string& node : nodes) options += fmt::format(" --node '{}'", node);
    const fs::path out = directory_ / "stdout", err = directory_ / "stderr";
    const std::string line =
        fmt::format("'{}'{} -- {} >'{}' 2>'{}'", ZOR_EMULATE_COMMAND, options, command, out.string(), err.string());
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  static std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // `zor run` of the sample's graph call on `node`, its output checked.
  std::string run_sample(const std::string& node) const {
    const fs::path sample = directory_ / "sample";
    return fmt::format(
        "'{}' run '{}' --bootloader '{}' --config '{}' --call graph --input '{}' --expected '{}' --device '{}'",
        ZOR_COMMAND, (sample / "sample.zpkg").string(), (sample / "bootloader.elf").string(),
        (sample / "device.cfg").string(), (sample / "graph.input").string(), (sample / "graph.expected").string(),
        node);
  }

  void SetUp() override {
    const std::string line = fmt::format("'{}' sample '{}' >/dev/null", ZOR_COMMAND, (directory_ / "sample").string());
    ASSERT_EQ(std::system(line.c_str()), 0);
  }
};

// One program after another runs the sample on each node, in one zor-emulate:
// each device checks its own node and reports under its name.
TEST_F(ZorEmulateSeveralNodes, EachNodeIsADeviceOfItsOwnCheckedAndReportedByName) {
  for (int count : {2, 3}) {
    SCOPED_TRACE(fmt::format("{} nodes", count));
    std::vector<std::string> nodes;
    std::string runs;
    for (int i = 0; i < count; ++i) {
      nodes.push_back(node(i));
      runs += (i == 0 ? "" : " && ") + run_sample(node(i));
    }
    const SeveralOutcome outcome = run_at(nodes, "sh -c \"" + runs + "\"");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const std::string& node : nodes) {
      EXPECT_NE(outcome.out.find(node + ": 64 tiles in 1 batch"), std::string::npos) << outcome.out;
      EXPECT_NE(outcome.err.find("zor-emulate: " + node + ": no protocol violations"), std::string::npos)
          << outcome.err;
      EXPECT_NE(outcome.err.find("zor-emulate: " + node + ": device note: application described by tile 0"),
                std::string::npos)
          << outcome.err;
    }
    // Every line names its node.
    EXPECT_EQ(outcome.err.find("zor-emulate: no protocol violations"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("zor-emulate: device note"), std::string::npos) << outcome.err;
  }
}

// A violation on one node fails the command and is reported under that node
// alone; the other device, used correctly, stays clean, and a node never
// opened is named as such.
TEST_F(ZorEmulateSeveralNodes, AViolationIsReportedUnderItsNodeAndTheOthersStayClean) {
  const std::string command =
      fmt::format("sh -c \"'{}' open-read-only '{}'; {}\"", NODE_PROBE, node(1), run_sample(node(0)));
  const SeveralOutcome outcome = run_at({node(0), node(1), node(2)}, command);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("zor-emulate: " + node(1) + ": protocol violation: node opened without O_RDWR"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("zor-emulate: " + node(0) + ": no protocol violations"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("zor-emulate: " + node(0) + ": protocol violation"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("zor-emulate: " + node(1) + ": no protocol violations"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("zor-emulate: the command never opened " + node(2)), std::string::npos) << outcome.err;
}

// Host faults a preloaded node sees, one per node, all made by one probe
// process: memory that lies in no anonymous mapping the program made (the heap,
// the stack, a file mapping) attached as a host buffer, and a start mark on a
// device the mailbox reset, with nothing loaded since. Each node reports its
// own fault, and that one only.
TEST_F(ZorEmulateSeveralNodes, HostFaultsOfOneProgramAreEachReportedUnderItsNode) {
  const std::vector<std::string> nodes = {node(0), node(1), node(2), node(3)};
  const SeveralOutcome outcome = run_at(
      nodes, fmt::format("'{}' node-faults '{}' '{}' '{}' '{}'", NODE_PROBE, nodes[0], nodes[1], nodes[2], nodes[3]));
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string foreign =
      "lies in no anonymous mapping of the program, expected memory mapped with protection "
      "0x3 and flags 0x8022";
  const std::string violations[] = {foreign, foreign, foreign, "start mark with no application running"};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i]);
    const std::string prefix = "zor-emulate: " + nodes[i] + ": protocol violation: ";
    const std::size_t first = outcome.err.find(prefix);
    ASSERT_NE(first, std::string::npos) << outcome.err;
    const std::string line = outcome.err.substr(first, outcome.err.find('\n', first) - first);
    EXPECT_NE(line.find(violations[i]), std::string::npos) << line;
    if (i < 3) {
      EXPECT_NE(line.find("host buffer index 3 at 0x"), std::string::npos) << line;
    }
    EXPECT_EQ(outcome.err.find(prefix, first + 1), std::string::npos) << "one violation only: " << outcome.err;
  }
}

// A listing of the nodes' directory holds them as character devices (a file
// of a node's name gives way to the node), numbered by their place on the
// command line, readable and writable by their owner; the C library's glob
// and Python's listing, globbing and stat find them alike.
TEST_F(ZorEmulateSeveralNodes, ListingTheDirectoryFindsTheNodesAsCharacterDevices) {
  std::ofstream(directory_ / "zor1") << "a file of a node's name\n";
  std::ofstream(directory_ / "other") << "another file\n";
  const std::string nodes = fmt::format("['{}', '{}']", node(0), node(1));
  const fs::path script = directory_ / "list.py";
  std::ofstream(script)
      << "import glob, os, stat, sys\n"
      << "d = sys.argv[1]\n"
      << "print(' '.join(sorted(n for n in os.listdir(d) if n.startswith('zor') or n == 'other')))\n"
      << "print(' '.join(os.path.basename(p) for p in sorted(glob.glob(os.path.join(d, 'zor*')))))\n"
      << "for p in " << nodes << ":\n"
      << "    s = os.stat(p)\n"
      << "    e = [e for e in os.scandir(d) if e.name == os.path.basename(p)][0]\n"
      << "    print(stat.S_ISCHR(s.st_mode), stat.S_ISCHR(e.stat().st_mode), oct(stat.S_IMODE(s.st_mode)),\n"
      << "          os.major(s.st_rdev), os.minor(s.st_rdev), os.access(p, os.R_OK | os.W_OK))\n";
  SeveralOutcome outcome =
      run_at({node(0), node(1)}, fmt::format("{} '{}' '{}'", PYTHON, script.string(), directory_.string()));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "other zor0 zor1\n"
            "zor0 zor1\n"
            "True True 0o600 240 0 True\n"
            "True True 0o600 240 1 True\n");

  outcome = run_at({node(0), node(1)}, fmt::format("'{}' glob '{}'", NODE_PROBE, (directory_ / "zor*").string()));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, node(0) + "\n" + node(1) + "\n");
}

// With several devices, the trace holds a process for each, named after its
// node, whose tracks have thread ids no other process uses.
TEST_F(ZorEmulateSeveralNodes, TheTraceHoldsAProcessPerDeviceNamedAfterItsNodeWithThreadsOfItsOwn) {
  const fs::path trace = directory_ / "device.json";
  const std::string opens =
      fmt::format("{} -c \"import os; [os.close(os.open(p, os.O_RDWR | os.O_CLOEXEC)) for p in ('{}', '{}')]\"", PYTHON,
                  node(0), node(1));
  const SeveralOutcome outcome = run_at({node(0), node(1)}, opens, fmt::format(" --trace '{}'", trace.string()));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::map<int, std::string> names;
  std::map<int, std::vector<std::string>> requests;
  // Viewers pair begin and end events by thread id alone, across processes:
  // every event's thread, metadata included, belongs to its process only.
  std::map<int, std::set<int>> processes_of_thread;
  std::map<int, std::set<std::string>> tracks;
  const auto document = nlohmann::json::parse(slurp(trace));
  for (const auto& event : document.at("traceEvents")) {
    processes_of_thread[event.at("tid")].insert(event.at("pid").get<int>());
    if (event.at("ph") == "M" && event.at("name") == "process_name")
      names[event.at("pid")] = event.at("args").at("name");
    if (event.at("ph") == "M" && event.at("name") == "thread_name")
      tracks[event.at("pid")].insert(event.at("args").at("name").get<std::string>());
    if (event.at("ph") == "i") requests[event.at("pid")].push_back(event.at("name"));
  }
  ASSERT_EQ(names.size(), 2u) << slurp(trace);
  EXPECT_EQ(names.begin()->second, "device " + node(0));
  EXPECT_EQ(std::next(names.begin())->second, "device " + node(1));
  for (const auto& [process, name] : names) {
    EXPECT_EQ(requests[process], (std::vector<std::string>{"open", "close"})) << name;
    EXPECT_EQ(tracks[process], (std::set<std::string>{"requests", "activity"})) << name;
  }
  EXPECT_EQ(processes_of_thread.size(), 4u);
  for (const auto& [thread, processes] : processes_of_thread) EXPECT_EQ(processes.size(), 1u) << "thread " << thread;
}

// What zor-emulate refuses before the command runs: its exact message, its
// exit status (2 for a usage error, with the usage line; 125 for a trace it
// could not write), and the command never started.
TEST_F(ZorEmulateSeveralNodes, MistakesAreRefusedBeforeTheCommandRunsWithAMessageAndAStatus) {
  const std::string d = directory_.string(), ran = (directory_ / "ran").string();
  const std::string usage = "usage: zor-emulate [--node PATH]... [--trace FILE] -- COMMAND [ARGS...]\n";
  struct Case {
    std::string options;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {fmt::format(" --node '{0}/zor0' --node '{0}/zor0'", d),
       fmt::format("zor-emulate: --node: {}/zor0 is given twice\n", d) + usage, 2},
      {fmt::format(" --node '{0}/zor0' --node '{0}/./zor0'", d),
       fmt::format("zor-emulate: --node: {}/./zor0 is given twice\n", d) + usage, 2},
      {fmt::format(" --node '{}/zor:1'", d),
       fmt::format("zor-emulate: --node: a node path cannot hold ':': {}/zor:1\n", d) + usage, 2},
      {" --frobnicate", "zor-emulate: unknown option \"--frobnicate\"\n" + usage, 2},
      {" --trace", "zor-emulate: --trace: a file name is required\n" + usage, 2},
      {fmt::format(" --trace '{}/nodir/d.json'", d),
       fmt::format("zor-emulate: cannot write the trace to {}/nodir/d.json: No such file or directory\n", d), 125},
      {fmt::format(" --trace '{}'", d), fmt::format("zor-emulate: cannot write the trace to {}: Is a directory\n", d),
       125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const SeveralOutcome outcome = run_at({}, "touch '" + ran + "'", c.options);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_FALSE(fs::exists(ran));
  }
  const SeveralOutcome none = run_at({}, "", "");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "zor-emulate: a command to run is required\n" + usage);
}

// A trace that cannot be written once the command has ended fails the run,
// whatever the command's own status; none is left half-written.
TEST_F(ZorEmulateSeveralNodes, ATraceThatCannotBeWrittenFailsTheRun) {
  const fs::path folder = directory_ / "traces", trace = folder / "d.json";
  fs::create_directory(folder);
  // The folder goes before the device writes the trace, at the exit of the program that opened the node.
  const std::string command =
      fmt::format("{} -c \"import os; os.close(os.open('{}', os.O_RDWR | os.O_CLOEXEC)); os.rmdir('{}')\"", PYTHON,
                  node(0), folder.string());
  const SeveralOutcome outcome = run_at({node(0)}, command, fmt::format(" --trace '{}'", trace.string()));
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find(
                fmt::format("zor-emulate: cannot write the trace to {}: No such file or directory\n", trace.string())),
            std::string::npos)
      << outcome.err;
  EXPECT_FALSE(fs::exists(folder));
}

// A Ctrl-C at the terminal reaches the whole process group: the command ends
// by it, and zor-emulate still reports what the device saw, then exits with
// the command's status.
TEST_F(ZorEmulateSeveralNodes, ACtrlCToTheProcessGroupLeavesTheReport) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::string script = fmt::format("exec 3<>'{}' && echo opened >&2 && exec sleep 30", node(0));
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::execl(ZOR_EMULATE_COMMAND, ZOR_EMULATE_COMMAND, "--node", node(0).c_str(), "--", "/bin/sh", "-c", script.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string err;
  bool signalled = false;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
    err.append(chunk, static_cast<std::size_t>(got));
    if (!signalled && err.find("opened\n") != std::string::npos) {
      ::kill(-child, SIGINT);
      signalled = true;
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "zor-emulate ended by signal " << WTERMSIG(status) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << err;
  EXPECT_NE(err.find("zor-emulate: device note: "), std::string::npos) << err;
}

}  // namespace
