/*
 * Runs a loop that keeps the device list current, serves it over gRPC on a Unix socket and
 * registers that socket with the kubelet. The loop sleeps in poll() until the stop event, a file
 * event or the next due time. Event handlers only reset the server and registration state; the top
 * of the next turn rebuilds whatever is missing. Scans publish to the board that the service is
 * given, and stop() reaches the loop through an eventfd owned by the daemon object.
 */
#include "device_plugin_daemon.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api.grpc.pb.h"
#include "device_nodes.hpp"
#include "plugin_service.hpp"
#include "zor/log/log.hpp"

namespace zor::device_plugin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* TARGET = "zor_device_plugin";
constexpr const char* API_VERSION = "v1beta1";
// Long enough for a busy kubelet, short enough that a stop is never held up for long.
constexpr std::chrono::seconds REGISTER_DEADLINE{5};
constexpr std::chrono::seconds SHUTDOWN_GRACE{1};

// A directory as a comparable text: normal form, no trailing separator.
std::string normal_directory(const std::string& directory) {
  // Works on the text alone, so the directory need not exist and symbolic links stay unresolved:
  // "/var//lib/x/../y/" ends up as "/var/lib/y". The root keeps its single slash.
  std::filesystem::path path = std::filesystem::path(directory.empty() ? "." : directory).lexically_normal();
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string parent_directory(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return normal_directory(parent.empty() ? "." : parent);
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool is_socket(const std::string& path) {
  struct stat status {};
  // A failed stat(), for whatever reason, counts as no socket.
  return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  // A time already past gives 0, so poll() returns at once. The cap of one minute keeps the value
  // within int; waking early just costs another turn of the loop.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::string socket_name(const std::string& resource_name) {
  std::string name = resource_name;
  // A slash would make the name a path into a subdirectory: "vendor/zor" becomes
  // "vendor_zor.sock".
  std::replace(name.begin(), name.end(), '/', '_');
  return name + ".sock";
}

// One run: the inotify watches, the server and the registration state.
class DevicePluginDaemon::Loop {
 public:
  // Keeps references to the options and the socket path, so both must outlive the loop. The
  // directories are normalized because events are later matched to them by comparing strings.
  Loop(const DaemonOptions& options, const std::string& socket_path, DeviceBoard& board, int stop_fd)
      : options_(options),
        socket_path_(socket_path),
        board_(board),
        stop_fd_(stop_fd),
        devices_directory_(tools::pattern_directory(options.devices)),
        plugin_directory_(normal_directory(options.plugin_dir)),
        kubelet_directory_(parent_directory(options.kubelet_socket)),
        kubelet_name_(file_name(options.kubelet_socket)),
        own_name_(file_name(socket_path)) {
    // Empty means there is no directory to watch; normalizing it would turn it into the current
    // directory.
    if (!devices_directory_.empty()) devices_directory_ = normal_directory(devices_directory_);
  }

  // Covers the early error returns of run(). After a normal end, stop_serving() finds no server
  // and does nothing.
  ~Loop() {
    stop_serving();
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  tl::expected<void, std::string> run() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return tl::unexpected(fmt::format("cannot watch files: {}", std::strerror(errno)));
    watch_directories();
    // The first scan comes before serving, so the board already holds a list when the first client
    // connects.
    rescan();
    Clock::time_point next_rescan = Clock::now() + options_.rescan_interval;
    for (;;) {
      if (!server_) serve();
      if (server_ && !registered_ && Clock::now() >= next_attempt_) register_with_kubelet();
      Clock::time_point wake = next_rescan;
      // next_attempt_ counts only while something is left to do. After a successful registration
      // it lies in the past, and including it would make every poll() return immediately.
      if (!server_ || !registered_) wake = std::min(wake, next_attempt_);
      std::array<pollfd, 2> fds{pollfd{stop_fd_, POLLIN, 0}, pollfd{inotify_fd_, POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), milliseconds_until(wake));
      // After an interrupted poll() both revents are still zero from their initialization, so the
      // turn goes on as if the wait had timed out.
      if (ready < 0 && errno != EINTR) return tl::unexpected(fmt::format("cannot wait: {}", std::strerror(errno)));
      if (fds[0].revents != 0) break;
      bool devices_touched = false;
      if (fds[1].revents != 0) devices_touched = take_events();
      if (devices_touched || Clock::now() >= next_rescan) {
        // A directory that did not exist at first is watched once it does.
        watch_directories();
        rescan();
        next_rescan = Clock::now() + options_.rescan_interval;
      }
    }
    stop_serving();
    ZOR_EVENT(log::Level::Info, TARGET, "stopped", {"socket", socket_path_});
    return {};
  }

 private:
  void watch_directories() {
    // inotify keeps one watch for a directory, and adding it again replaces the mask. Roles that
    // share a directory are therefore merged into one entry with their masks combined.
    std::map<std::string, std::uint32_t> wanted;
    constexpr std::uint32_t entries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
    // IN_ATTRIB also reports a change of a node's mode or owner, which brings no create or delete
    // event.
    if (!devices_directory_.empty()) wanted[devices_directory_] |= entries | IN_ATTRIB;
    wanted[plugin_directory_] |= entries;
    wanted[kubelet_directory_] |= entries;
    for (const auto& [directory, mask] : wanted) {
      const bool watched =
          std::any_of(watches_.begin(), watches_.end(),
                      [&, &wanted_directory = directory](const auto& w) { return w.second == wanted_directory; });
      if (watched) continue;
      const int watch = ::inotify_add_watch(inotify_fd_, directory.c_str(), mask);
      // A directory that cannot be watched yet is passed over; the call before the next rescan
      // tries it again.
      if (watch >= 0) watches_[watch] = directory;
    }
  }

  // Reads every pending event, acting on the sockets' at once; true when the devices' directory changed.
  bool take_events() {
    bool devices_touched = false;
    // Events are read in place, so the buffer needs their alignment. The kernel delivers whole
    // events only, never a part of one.
    alignas(inotify_event) std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t length = ::read(inotify_fd_, buffer.data(), buffer.size());
      // The descriptor is non-blocking, so an emptied queue ends the loop here with an error
      // instead of waiting.
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        // Advanced before any `continue` below, which would otherwise handle the same event
        // forever.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // An overflow means events were lost, and it belongs to no watch, so it is handled before
        // the lookup. The devices are rescanned and the plugin's own socket is checked directly.
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          devices_touched = true;
          check_sockets();
          continue;
        }
        const auto watch = watches_.find(event->wd);
        if (watch == watches_.end()) continue;
        // A copy, because the erase below destroys the map's string while the name is still
        // needed.
        const std::string directory = watch->second;
        // The kernel has dropped this watch, for instance because the directory was deleted.
        // Forgetting it lets watch_directories() add the directory again.
        if ((event->mask & IN_IGNORED) != 0) {
          watches_.erase(watch);
          devices_touched = devices_touched || directory == devices_directory_;
          continue;
        }
        // `len` includes padding with NUL bytes, so the name is taken as a C string and not by
        // length.
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (directory == devices_directory_) devices_touched = true;
        if (directory == kubelet_directory_ && name == kubelet_name_ &&
            (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          kubelet_restarted();
        }
        if (directory == plugin_directory_ && name == own_name_ && (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          check_sockets();
        }
      }
    }
    return devices_touched;
  }

  // The server keeps running; only the registration is repeated, on the next turn and with the
  // retry delay back at its start.
  void kubelet_restarted() {
    ZOR_EVENT(log::Level::Info, TARGET, "the kubelet's socket appeared; registering again",
              {"kubelet_socket", options_.kubelet_socket});
    registered_ = false;
    retry_ = options_.first_retry;
    next_attempt_ = Clock::now();
  }

  // Our own socket gone (the kubelet removes the plugins' sockets when it restarts): serve anew.
  void check_sockets() {
    // Looks at the socket itself because the daemon's own unlinks cause delete events too. When
    // those are read, either no server exists or the new socket is already in place, so they do
    // not trigger another restart.
    if (!server_ || is_socket(socket_path_)) return;
    ZOR_EVENT(log::Level::Info, TARGET, "the plugin's socket was removed; serving again", {"socket", socket_path_});
    stop_serving();
    registered_ = false;
    retry_ = options_.first_retry;
    next_attempt_ = Clock::now();
  }

  void rescan() {
    const DeviceBoard::Snapshot before = board_.snapshot();
    // The old list goes in as well, so that vanished devices are kept. An unchanged result is
    // still published, and the board ignores it without waking anyone.
    std::vector<PluginDevice> now = advertised_devices(before.devices, tools::find_device_nodes(options_.devices));
    for (const DeviceChange& change : device_changes(before.devices, now)) {
      ZOR_EVENT(log::Level::Info, TARGET, "ZOR device changed", {"device", change.device.id},
                {"path", change.device.path}, {"health", change.device.health()},
                {"was", change.was.empty() ? std::string("absent") : change.was});
    }
    board_.publish(std::move(now));
  }

  // A socket file left by an earlier server would make binding fail, so it is removed first.
  void serve() {
    ::unlink(socket_path_.c_str());
    service_ = std::make_unique<PluginService>(board_);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_path_, grpc::InsecureServerCredentials());
    // The builder takes a plain pointer, so service_ has to live as long as the server.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_) {
      service_.reset();
      ZOR_EVENT(log::Level::Info, TARGET, "cannot serve; trying again", {"socket", socket_path_},
                {"retry_ms", static_cast<std::uint64_t>(retry_.count())});
      // Comes after the log line, which reports the delay about to be used; back_off() then
      // doubles it.
      back_off();
      return;
    }
    ZOR_EVENT(log::Level::Info, TARGET, "serving the device plugin", {"socket", socket_path_});
  }

  void stop_serving() {
    if (!server_) return;
    // The order matters: the service is closed first, then Shutdown() allows running calls one
    // second before cancelling them, and Wait() returns once they are done. Only then may the
    // server go, and after it the service it points to.
    service_->close();
    // gRPC takes deadlines on the system clock.
    server_->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
    server_->Wait();
    server_.reset();
    service_.reset();
    ::unlink(socket_path_.c_str());
  }

  void register_with_kubelet() {
    const auto channel = grpc::CreateChannel("unix:" + options_.kubelet_socket, grpc::InsecureChannelCredentials());
    const auto stub = v1beta1::Registration::NewStub(channel);
    v1beta1::RegisterRequest request;
    request.set_version(API_VERSION);
    // The bare file name, not the path: the kubelet looks for the endpoint in its own plugin
    // directory.
    request.set_endpoint(own_name_);
    request.set_resource_name(options_.resource_name);
    *request.mutable_options() = PluginService::options();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + REGISTER_DEADLINE);
    v1beta1::Empty reply;
    // Blocks the loop, so a stop request or file event waits until the call ends or its deadline
    // passes.
    const grpc::Status status = stub->Register(&context, request, &reply);
    if (status.ok()) {
      registered_ = true;
      retry_ = options_.first_retry;
      ZOR_EVENT(log::Level::Info, TARGET, "registered with the kubelet", {"kubelet_socket", options_.kubelet_socket},
                {"endpoint", own_name_}, {"resource_name", options_.resource_name});
      return;
    }
    ZOR_EVENT(log::Level::Info, TARGET, "cannot register with the kubelet; trying again",
              {"kubelet_socket", options_.kubelet_socket}, {"reason", status.error_message()},
              {"retry_ms", static_cast<std::uint64_t>(retry_.count())});
    back_off();
  }

  void back_off() {
    // Uses the current delay, then doubles it up to the limit. With a first delay of 1000 ms and a
    // longest of 5000 ms, the waits are 1000, 2000, 4000, 5000 and then 5000 each time.
    next_attempt_ = Clock::now() + retry_;
    retry_ = std::min(retry_ * 2, options_.longest_retry);
  }

  const DaemonOptions& options_;
  const std::string& socket_path_;
  DeviceBoard& board_;
  int stop_fd_;
  std::string devices_directory_;
  std::string plugin_directory_;
  std::string kubelet_directory_;
  std::string kubelet_name_;
  std::string own_name_;
  int inotify_fd_ = -1;
  // Maps each inotify watch descriptor to its directory, since events carry only the descriptor.
  std::map<int, std::string> watches_;
  std::unique_ptr<PluginService> service_;
  std::unique_ptr<grpc::Server> server_;
  bool registered_ = false;
  // Initialized from options_, which therefore has to stay declared above it.
  std::chrono::milliseconds retry_ = options_.first_retry;
  Clock::time_point next_attempt_ = Clock::now();
};

// The path is built from the options_ member, as the parameter has been moved from by then. A
// failed eventfd() is not reported here but by run().
DevicePluginDaemon::DevicePluginDaemon(DaemonOptions options)
    : options_(std::move(options)),
      socket_path_((std::filesystem::path(options_.plugin_dir) / socket_name(options_.resource_name)).string()),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DevicePluginDaemon::~DevicePluginDaemon() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

tl::expected<void, std::string> DevicePluginDaemon::run() {
  if (stop_fd_ < 0) return tl::unexpected(std::string("cannot make the stop event"));
  // Each run gets a new Loop, while the board belongs to the daemon and keeps its list and version
  // from one run to the next.
  Loop loop(options_, socket_path_, board_, stop_fd_);
  return loop.run();
}

void DevicePluginDaemon::stop() {
  const std::uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable once written. A stop() that comes before run()
  // is therefore not lost: the loop ends at its first poll().
  [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace zor::device_plugin
