// The daemon in-process against a fake kubelet: registration, the device list
// and its updates, allocation, and serving and registering again when the
// kubelet restarts.

#include "device_plugin_daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api.grpc.pb.h"
#include "character_devices.hpp"
#include "fake_kubelet.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/log/log.hpp"

namespace zor::device_plugin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks `condition` often until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  // The condition is tried before the clock is read, so it runs at least once even with a zero
  // timeout. It runs on the caller's thread, and whatever it reads from other threads needs its
  // own lock.
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool is_socket(const std::string& path) {
  struct stat status {};
  // A path that does not exist makes stat fail and gives false, so callers can poll for a socket
  // that is still to be made.
  return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Keeps every event's line (`message key=value ...`); events come from the daemon's and gRPC's threads.
class RecordingSink final : public log::Sink {
 public:
  RecordingSink() : previous_(log::install_sink(this)) {}
  ~RecordingSink() override { log::install_sink(previous_); }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  void record(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(log::format_event(event));
  }
  // Returns copies taken under the lock, so a test can inspect them while other threads go on
  // recording. The match is on the start of the line alone: end `message` with a space to keep
  // device=zor1 from matching device=zor10.
  std::vector<std::string> starting_with(const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.starts_with(message)) found.push_back(line);
    }
    return found;
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A ListAndWatch stream read on a thread of its own; each list as "zor0=Healthy zor1=Unhealthy".
class DeviceListWatcher {
 public:
  // The stream is opened here, before the thread that reads it exists; the thread then touches
  // only members that are already built.
  explicit DeviceListWatcher(v1beta1::DevicePlugin::Stub& plugin)
      : reader_(plugin.ListAndWatch(&context_, v1beta1::Empty{})), thread_([this] { read(); }) {}
  ~DeviceListWatcher() {
    // Cancelling makes a blocked Read return false, which ends read() and lets the join return;
    // without it the join would wait for as long as the daemon keeps the stream open. Finish comes
    // last, when no other thread uses the reader.
    context_.TryCancel();
    thread_.join();
    reader_->Finish();
  }
  DeviceListWatcher(const DeviceListWatcher&) = delete;
  DeviceListWatcher& operator=(const DeviceListWatcher&) = delete;

  // The list sent `index`-th (0 is the first), or "(none)" if it has not come within `timeout`.
  std::string list(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // List `index` is there once the size exceeds it: list 0 needs one entry. Lists are never
    // dropped, so an earlier index can be asked for again.
    if (!arrived_.wait_for(lock, timeout, [&] { return lists_.size() > index; })) return "(none)";
    return lists_[index];
  }

 private:
  void read() {
    v1beta1::ListAndWatchResponse response;
    // Ends when the stream does, whether the daemon closes it or the destructor cancels it. The
    // text is put together outside the lock, which is held just for the append.
    while (reader_->Read(&response)) {
      std::string text;
      for (const v1beta1::Device& device : response.devices()) {
        text += (text.empty() ? "" : " ") + device.id() + "=" + device.health();
      }
      {
        std::lock_guard lock(mutex_);
        lists_.push_back(text);
      }
      arrived_.notify_all();
    }
  }

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<v1beta1::ListAndWatchResponse>> reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lists_;
  // Declared last, as members are built in this order: the thread uses the reader, the mutex, the
  // condition variable and the lists as soon as it starts.
  std::thread thread_;
};

class PluginDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(devices_);
    std::filesystem::create_directories(plugins_);
  }
  // Also runs after a failed ASSERT or a skip in the test's body, which matters because destroying
  // a thread that is still joinable ends the whole process. The daemon goes first, so it does not
  // see the kubelet leave and start registering again.
  void TearDown() override {
    stop_daemon();
    kubelet_.stop();
  }

  std::string node(const std::string& name) const { return devices_ + "/" + name; }

  // Starts the daemon on its own thread and returns once it accepts connections. The paths are
  // read at this moment, so a test that needs another kubelet socket sets kubelet_socket_ before
  // the call.
  void start_daemon() {
    DaemonOptions options;
    options.kubelet_socket = kubelet_socket_;
    options.plugin_dir = plugins_;
    options.devices = devices_ + "/zor*";
    // Long enough that every change seen below comes from watching, not from re-scanning.
    options.rescan_interval = 1h;
    options.first_retry = 10ms;
    options.longest_retry = 40ms;
    daemon_ = std::make_unique<DevicePluginDaemon>(options);
    runner_ = std::thread([this] {
      // run() blocks until stop_daemon asks it to stop, so this check is made at the end of the
      // test. The error is read only if the check fails.
      const auto outcome = daemon_->run();
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
    });
    ASSERT_TRUE(eventually([&] { return is_socket(daemon_->socket_path()); })) << daemon_->socket_path();
    // The socket exists from its bind, a moment before it accepts connections.
    const auto channel = grpc::CreateChannel("unix:" + daemon_->socket_path(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  }

  void stop_daemon() {
    // Makes a second call harmless: a test may stop the daemon itself to settle the log, and
    // TearDown then finds nothing to join. The daemon object is kept, so its socket path can still
    // be read.
    if (!runner_.joinable()) return;
    daemon_->stop();
    runner_.join();
  }

  std::unique_ptr<v1beta1::DevicePlugin::Stub> plugin_client() const {
    return v1beta1::DevicePlugin::NewStub(
        grpc::CreateChannel("unix:" + daemon_->socket_path(), grpc::InsecureChannelCredentials()));
  }

  // First, so that it is installed before the daemon exists and put back after everything below is
  // destroyed.
  RecordingSink log_;
  // Comes before the paths, whose initialisers use it, and outlives the kubelet and the daemon
  // that keep sockets in it.
  zor::testing::ScratchDirectory scratch_{"zor-plugin"};
  std::string devices_ = (scratch_ / "dev").string();
  std::string plugins_ = (scratch_ / "plugins").string();
  std::string kubelet_socket_ = plugins_ + "/kubelet.sock";
  // Holds its own copy of the path: changing kubelet_socket_ later moves where the daemon looks,
  // not where this one serves.
  testing::FakeKubelet kubelet_{kubelet_socket_};
  std::unique_ptr<DevicePluginDaemon> daemon_;
  std::thread runner_;
};

TEST_F(PluginDaemonTest, registers_its_socket_and_resource_with_the_kubelet) {
  kubelet_.start();
  start_daemon();
  const auto requests = kubelet_.wait_for_requests(1);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].version(), "v1beta1");
  // The options leave the resource name at its default; the endpoint is that name with its slash
  // turned into an underscore, relative to the plugin directory.
  EXPECT_EQ(requests[0].endpoint(), "zor.example.com_zor.sock");
  EXPECT_EQ(requests[0].resource_name(), "zor.example.com/zor");
  EXPECT_FALSE(requests[0].options().pre_start_required());
  EXPECT_TRUE(requests[0].options().get_preferred_allocation_available());
  EXPECT_EQ(daemon_->socket_path(), plugins_ + "/" + requests[0].endpoint());
  // The fake keeps the request before its answer reaches the daemon, so the daemon's log line may
  // come a little later than the request and has to be waited for.
  EXPECT_TRUE(eventually([&] { return !log_.starting_with("registered with the kubelet").empty(); }));
  EXPECT_EQ(log_.starting_with("registered with the kubelet").size(), 1U);
}

TEST_F(PluginDaemonTest, retries_with_back_off_until_a_late_kubelet_answers) {
  // In a directory made only later, so that no watch sees the kubelet arrive: the retries must find it.
  const std::string late_directory = (scratch_ / "late").string();
  kubelet_socket_ = late_directory + "/kubelet.sock";
  testing::FakeKubelet late_kubelet(kubelet_socket_);
  start_daemon();
  // Three failures show that the daemon goes on trying, and at least two are needed to compare the
  // waits below.
  ASSERT_TRUE(eventually([&] { return log_.starting_with("cannot register with the kubelet").size() >= 3; }));
  const auto failures = log_.starting_with("cannot register with the kubelet");
  // The wait starts at first_retry, 10 ms, and doubles to 20 ms; the next would be 40 ms, which is
  // also the limit set in start_daemon.
  EXPECT_NE(failures[0].find("retry_ms=10"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("retry_ms=20"), std::string::npos) << failures[1];
  std::filesystem::create_directories(late_directory);
  late_kubelet.start();
  EXPECT_EQ(late_kubelet.wait_for_requests(1).size(), 1U);
  // Stopped before the local kubelet, in the same order as TearDown, which would otherwise stop
  // the daemon only after late_kubelet is gone.
  stop_daemon();
  late_kubelet.stop();
}

TEST_F(PluginDaemonTest, lists_the_devices_then_again_within_a_second_of_each_change) {
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor0"));
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor1"));
  kubelet_.start();
  start_daemon();
  const auto plugin = plugin_client();
  DeviceListWatcher watcher(*plugin);
  // The first list comes without any change, as the state at the time the stream opens.
  EXPECT_EQ(watcher.list(0, 10s), "zor0=Healthy zor1=Healthy");

  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor10"));
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor2"));
  // The two nodes may come in one list or in two.
  std::string list = watcher.list(1, 1s);
  // zor10 is made first, so a list with it but without zor2 is the halfway one and the full list
  // follows as number 2.
  if (list == "zor0=Healthy zor1=Healthy zor10=Healthy") list = watcher.list(2, 1s);
  EXPECT_EQ(list, "zor0=Healthy zor1=Healthy zor2=Healthy zor10=Healthy");
  // Index of the next list to come: 2 if both nodes arrived in list 1, 3 if they took lists 1 and
  // 2. The zero timeout is enough, as list 1 was already waited for.
  const std::size_t after_adding = list == watcher.list(1, 0ms) ? 2 : 3;

  ASSERT_EQ(::unlink(node("zor1").c_str()), 0);
  // A removed node stays in the list as unhealthy instead of dropping out.
  EXPECT_EQ(watcher.list(after_adding, 1s), "zor0=Healthy zor1=Unhealthy zor2=Healthy zor10=Healthy");

  // Once the daemon's thread has been joined, it can add no more lines to the ones counted here.
  stop_daemon();
  const auto changes = log_.starting_with("ZOR device changed device=zor1 ");
  // One line for zor1 when it was first found and one for its loss; the space after zor1 in the
  // prefix keeps zor10 out.
  ASSERT_EQ(changes.size(), 2U) << ::testing::PrintToString(changes);
  EXPECT_EQ(changes[1], "ZOR device changed device=zor1 path=" + node("zor1") + " health=Unhealthy was=Healthy");
}

TEST_F(PluginDaemonTest, allocates_known_healthy_devices_and_refuses_others) {
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor0"));
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor1"));
  kubelet_.start();
  start_daemon();
  const auto plugin = plugin_client();

  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> containers;
    std::vector<std::vector<std::string>> nodes;  // per container, when granted
    std::string refusal;                          // the error message, when refused
  };
  // The second case asks for zor1 before zor0 and expects the nodes in device order. In the last,
  // a single unknown id refuses the whole request although zor0 could be given, and the message
  // names just zor7.
  const Case cases[] = {
      {"one device", {{"zor1"}}, {{node("zor1")}}, ""},
      {"two devices", {{"zor1", "zor0"}}, {{node("zor0"), node("zor1")}}, ""},
      {"two containers", {{"zor0"}, {"zor1"}}, {{node("zor0")}, {node("zor1")}}, ""},
      {"an unknown device", {{"zor0", "zor7"}}, {}, "cannot allocate unknown devices zor7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1beta1::AllocateRequest request;
    for (const auto& ids : c.containers) {
      v1beta1::ContainerAllocateRequest* container = request.add_container_requests();
      for (const std::string& id : ids) container->add_devices_ids(id);
    }
    // A ClientContext serves one call only, so each case makes its own; the deadline turns a
    // daemon that hangs into a failure.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    v1beta1::AllocateResponse response;
    const grpc::Status status = plugin->Allocate(&context, request, &response);
    if (!c.refusal.empty()) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Answers match the request's containers by position, so the counts must agree before c.nodes
    // is indexed alongside them.
    ASSERT_EQ(response.container_responses_size(), static_cast<int>(c.nodes.size()));
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      const v1beta1::ContainerAllocateResponse& answer = response.container_responses(static_cast<int>(i));
      std::vector<std::string> paths;
      for (const v1beta1::DeviceSpec& granted : answer.devices()) {
        EXPECT_EQ(granted.container_path(), granted.host_path());
        EXPECT_EQ(granted.permissions(), "rw");
        paths.push_back(granted.host_path());
      }
      EXPECT_EQ(paths, c.nodes[i]);
      // ZOR_DEVICE holds the first path and ZOR_DEVICES all of them joined by commas: for two
      // devices, the path of zor0, then a comma, then that of zor1.
      EXPECT_EQ(answer.envs().at("ZOR_DEVICE"), c.nodes[i].front());
      std::string all;
      for (const std::string& path : c.nodes[i]) all += (all.empty() ? "" : ",") + path;
      EXPECT_EQ(answer.envs().at("ZOR_DEVICES"), all);
      EXPECT_TRUE(answer.mounts().empty());
      EXPECT_TRUE(answer.cdi_devices().empty());
    }
  }
  // Logged per container, not per request: 1 + 1 + 2 = 4 for the granted cases. The refused
  // request adds one line of its own.
  EXPECT_EQ(log_.starting_with("allocated ZOR devices").size(), 4U);
  EXPECT_EQ(log_.starting_with("refused an allocation").size(), 1U);
}

TEST_F(PluginDaemonTest, answers_options_preferred_allocation_and_pre_start) {
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor0"));
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor1"));
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(node("zor2"));
  // No kubelet is started here: the daemon answers these calls while its registration is still
  // failing.
  start_daemon();
  const auto plugin = plugin_client();

  grpc::ClientContext options_context;
  v1beta1::DevicePluginOptions options;
  ASSERT_TRUE(plugin->GetDevicePluginOptions(&options_context, v1beta1::Empty{}, &options).ok());
  EXPECT_TRUE(options.get_preferred_allocation_available());
  EXPECT_FALSE(options.pre_start_required());

  v1beta1::PreferredAllocationRequest request;
  v1beta1::ContainerPreferredAllocationRequest* container = request.add_container_requests();
  for (const char* id : {"zor2", "zor1", "zor0"}) container->add_available_deviceids(id);
  container->add_must_include_deviceids("zor2");
  container->set_allocation_size(2);
  grpc::ClientContext preferred_context;
  v1beta1::PreferredAllocationResponse preferred;
  ASSERT_TRUE(plugin->GetPreferredAllocation(&preferred_context, request, &preferred).ok());
  ASSERT_EQ(preferred.container_responses_size(), 1);
  const auto& chosen = preferred.container_responses(0).deviceids();
  // The required zor2 comes first, and the one place left goes to zor0, the lowest-numbered,
  // although zor1 stands before it in the request.
  EXPECT_EQ(std::vector<std::string>(chosen.begin(), chosen.end()), (std::vector<std::string>{"zor2", "zor0"}));

  grpc::ClientContext pre_start_context;
  v1beta1::PreStartContainerRequest pre_start;
  pre_start.add_devices_ids("zor0");
  v1beta1::PreStartContainerResponse pre_started;
  EXPECT_TRUE(plugin->PreStartContainer(&pre_start_context, pre_start, &pre_started).ok());
  EXPECT_EQ(pre_started.ByteSizeLong(), 0U);
}

TEST_F(PluginDaemonTest, serves_and_registers_again_when_the_kubelet_restarts) {
  kubelet_.start();
  start_daemon();
  ASSERT_EQ(kubelet_.wait_for_requests(1).size(), 1U);

  struct Restart {
    const char* what;
    std::function<void()> make;
  };
  // The actions capture the fixture by reference and run later, in this order, against the same
  // daemon, so each starts from the state the one before left behind.
  const Restart restarts[] = {
      {"the kubelet's socket is made anew",
       [&] {
         kubelet_.stop();
         kubelet_.start();
       }},
      {"the plugin's socket is deleted", [&] { ASSERT_EQ(::unlink(daemon_->socket_path().c_str()), 0); }},
      // What a restarting kubelet does: both, its own socket last.
      {"both",
       [&] {
         kubelet_.stop();
         ASSERT_EQ(::unlink(daemon_->socket_path().c_str()), 0);
         kubelet_.start();
       }},
  };
  for (const Restart& restart : restarts) {
    SCOPED_TRACE(restart.what);
    // A count of zero holds at once, so this just reads how many requests there are now, without
    // waiting.
    const std::size_t before = kubelet_.wait_for_requests(0, 0ms).size();
    restart.make();
    const auto requests = kubelet_.wait_for_requests(before + 1);
    // More than one new request is allowed: removing and making sockets can be noticed as separate
    // events, each with its own registration.
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().endpoint(), "zor.example.com_zor.sock");
    // The socket it registered is served.
    ASSERT_TRUE(eventually([&] { return is_socket(daemon_->socket_path()); }));
    const auto plugin = plugin_client();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    // The socket file exists a moment before it accepts connections; this makes the call wait for
    // the connection instead of failing at once, within the deadline above.
    context.set_wait_for_ready(true);
    v1beta1::DevicePluginOptions options;
    EXPECT_TRUE(plugin->GetDevicePluginOptions(&context, v1beta1::Empty{}, &options).ok());
  }
}

}  // namespace
}  // namespace zor::device_plugin
