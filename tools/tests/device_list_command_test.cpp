// `zor device list`: the nodes a pattern matches, as text and as JSON, chosen by
// --devices, ZOR_DEVICE_GLOB or the default; what is an error and what is just
// no match; and that listing never opens a node.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "character_devices.hpp"
#include "command_runner.hpp"
#include "device_list_command.hpp"
#include "zor/base/testing/scratch_directory.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;

// The flags that take from root the override of file permissions, so that a
// node's mode bits mean for it what they mean for any other user.
constexpr const char* WITHOUT_PERMISSION_OVERRIDE =
    "setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search";

class DeviceList : public ::testing::Test {
 protected:
  // `zor device list ARGUMENTS` run in the nodes' directory, so that relative
  // patterns give short, fixed paths; `environment` goes before the command
  // (ZOR_DEVICE_GLOB is unset unless it sets it).
  CommandResult list(const std::string& arguments, const std::string& environment = "",
                     const std::string& runner = "") {
    return testing::run_command(fmt::format("cd '{}' && env -u ZOR_DEVICE_GLOB {} {} '{}' device list {}",
                                            nodes_.string(), environment, runner, ZOR_COMMAND, arguments),
                                scratch_.path());
  }

  // The nodes: zor0, zor2 and zor10 character devices, zor3 a regular file,
  // zor9 a FIFO (opening it to read would block), "other" matched by no
  // pattern below. Skips where mknod is not permitted.
  void make_nodes() {
    for (const char* name : {"zor0", "zor2", "zor10", "other"}) {
      ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP((nodes_ / name).string());
    }
    std::ofstream(nodes_ / "zor3") << "not a device";
    ASSERT_EQ(::chmod((nodes_ / "zor3").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((nodes_ / "zor9").c_str(), 0666), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod((nodes_ / "zor9").c_str(), 0666), 0);
  }

  zor::testing::ScratchDirectory scratch_{"zor-device-list-test"};
  const fs::path nodes_ = scratch_ / "dev";

  void SetUp() override { fs::create_directory(nodes_); }
};

nlohmann::json entry(const std::string& node, bool character_device) {
  return {{"node", node},
          {"character_device", character_device},
          {"read_write", true},
          {"usable", character_device},
          {"major", character_device ? nlohmann::json(zor::testing::NODE_MAJOR) : nlohmann::json(nullptr)},
          {"minor", character_device ? nlohmann::json(zor::testing::NODE_MINOR) : nlohmann::json(nullptr)}};
}

TEST_F(DeviceList, ListsTheMatchingNodesInNodeOrderAsTextAndJson) {
  make_nodes();
  if (IsSkipped()) return;
  const std::string all =
      "NODE   KIND                    ACCESS      DEVICE  USABLE\n"
      "zor0   character device        read-write  1:3     yes\n"
      "zor2   character device        read-write  1:3     yes\n"
      "zor3   not a character device  read-write  -       no\n"
      "zor9   not a character device  read-write  -       no\n"
      "zor10  character device        read-write  1:3     yes\n";
  const nlohmann::json all_json = nlohmann::json::array(
      {entry("zor0", true), entry("zor2", true), entry("zor3", false), entry("zor9", false), entry("zor10", true)});
  struct Case {
    std::string what;
    std::string arguments;
    std::string environment;
    std::string text;
    nlohmann::json json;
  };
  const Case cases[] = {
      {"every kind of node", "--devices 'zor*'", "", all, all_json},
      {"the variable chooses", "", "ZOR_DEVICE_GLOB='zor1*'",
       "NODE   KIND              ACCESS      DEVICE  USABLE\n"
       "zor10  character device  read-write  1:3     yes\n",
       nlohmann::json::array({entry("zor10", true)})},
      {"the flag wins over the variable", "--devices 'zor[03]'", "ZOR_DEVICE_GLOB='zor1*'",
       "NODE  KIND                    ACCESS      DEVICE  USABLE\n"
       "zor0  character device        read-write  1:3     yes\n"
       "zor3  not a character device  read-write  -       no\n",
       nlohmann::json::array({entry("zor0", true), entry("zor3", false)})},
      {"an absolute pattern", fmt::format("--devices '{}/zor1*'", nodes_.string()), "",
       fmt::format("{:<{}}  KIND              ACCESS      DEVICE  USABLE\n"
                   "{}/zor10  character device  read-write  1:3     yes\n",
                   "NODE", nodes_.string().size() + 6, nodes_.string()),
       nlohmann::json::array({entry(nodes_.string() + "/zor10", true)})},
      {"no match", "--devices 'none*'", "", "no ZOR device nodes match none*\n", nlohmann::json::array()},
      {"no such directory", "--devices '/nonexistent-zor-directory/zor*'", "",
       "no ZOR device nodes match /nonexistent-zor-directory/zor*\n", nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult text = list(c.arguments, c.environment);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
    EXPECT_EQ(text.err, "");

    const CommandResult json = list(c.arguments + " --json", c.environment);
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_TRUE(json.out.ends_with("\n")) << json.out;
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line: " << json.out;
    EXPECT_EQ(nlohmann::json::parse(json.out), c.json) << json.out;
  }
}

// Without --devices and ZOR_DEVICE_GLOB (or with it empty) the host's /dev/zor*
// are listed: the same listing, whatever this host holds, as naming them.
TEST_F(DeviceList, DefaultsToTheHostsDevZorNodes) {
  const CommandResult named = list("--devices '/dev/zor*'");
  ASSERT_EQ(named.status, 0) << named.err;
  for (const std::string environment : {"", "ZOR_DEVICE_GLOB="}) {
    SCOPED_TRACE(environment);
    const CommandResult listed = list("", environment);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, named.out);
  }
}

TEST_F(DeviceList, ADirectoryThatCannotBeReadIsAnErrorAndAnEmptyPatternAUsageError) {
  fs::create_directory_symlink("loop", nodes_ / "loop");
  const CommandResult looping = list("--devices 'loop/zor*'");
  EXPECT_EQ(looping.status, 1);
  EXPECT_EQ(looping.out, "");
  EXPECT_EQ(looping.err,
            "zor: cannot list device nodes matching loop/zor*: loop: " + std::string(std::strerror(ELOOP)) + "\n");

  const CommandResult empty = list("--devices ''");
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(empty.err.starts_with("zor: --devices: the pattern is empty\nusage: zor device list")) << empty.err;
}

// Only a node this user may open for reading and writing is usable. Root may
// open anything, so as root the command runs without its permission override.
TEST_F(DeviceList, ANodeWithoutReadAndWriteAccessIsListedAsRefused) {
  std::string runner;
  if (::geteuid() == 0) {
    if (std::system(fmt::format("{} true >/dev/null 2>&1", WITHOUT_PERMISSION_OVERRIDE).c_str()) != 0) {
      GTEST_SKIP() << "running as root, and setpriv cannot drop the permission override here";
    }
    runner = WITHOUT_PERMISSION_OVERRIDE;
  }
  for (const char* name : {"zor0", "zor1", "zor2"}) ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP((nodes_ / name).string());
  ASSERT_EQ(::chmod((nodes_ / "zor0").c_str(), 0), 0);
  ASSERT_EQ(::chmod((nodes_ / "zor1").c_str(), 0444), 0);

  const CommandResult text = list("--devices 'zor*'", "", runner);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "NODE  KIND              ACCESS      DEVICE  USABLE\n"
            "zor0  character device  refused     1:3     no\n"
            "zor1  character device  refused     1:3     no\n"
            "zor2  character device  read-write  1:3     yes\n");

  const CommandResult json = list("--devices 'zor[01]' --json", "", runner);
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json refused = entry("zor0", true);
  refused["read_write"] = false;
  refused["usable"] = false;
  nlohmann::json read_only = refused;
  read_only["node"] = "zor1";
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::array({refused, read_only})) << json.out;
}

// The names of the files in `directory` opened since the last call, as inotify reports them.
std::vector<std::string> opened_names(int inotify) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(inotify, buffer, sizeof buffer);
    if (length <= 0) return names;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The directory's own opens (glob reading it) come without a name.
      if (event->len != 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Opening a node initialises its device: listing looks, never opens. Every
// open in the nodes' directory is queued by the kernel before the open
// returns, so once the command has exited its opens are all there to read.
TEST_F(DeviceList, NeverOpensANode) {
  make_nodes();
  if (IsSkipped()) return;
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(inotify, nodes_.c_str(), IN_OPEN), 0) << std::strerror(errno);

  // The watch sees an open of a node, such as the one the command must not make.
  const int opened = ::open((nodes_ / "zor0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0) << std::strerror(errno);
  ::close(opened);
  EXPECT_EQ(opened_names(inotify), std::vector<std::string>{"zor0"});

  for (const std::string arguments : {"--devices 'zor*'", "--devices 'zor*' --json"}) {
    SCOPED_TRACE(arguments);
    const CommandResult listed = list(arguments);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("zor10"), std::string::npos) << listed.out;
    EXPECT_EQ(opened_names(inotify), std::vector<std::string>{});
  }
  ::close(inotify);
}

// A node that went between the match and its inspection.
TEST(DeviceListText, NamesANodeThatIsGone) {
  DeviceNode gone;
  gone.path = "/dev/zor4";
  gone.name = "zor4";
  EXPECT_EQ(device_list_text({gone}, "/dev/zor*"),
            "NODE       KIND  ACCESS   DEVICE  USABLE\n"
            "/dev/zor4  gone  refused  -       no\n");
  EXPECT_EQ(nlohmann::json::parse(device_list_json({gone})),
            nlohmann::json::parse(R"([{"node":"/dev/zor4","character_device":false,"read_write":false,)"
                                  R"("usable":false,"major":null,"minor":null}])"));
}

}  // namespace
}  // namespace zor::tools
