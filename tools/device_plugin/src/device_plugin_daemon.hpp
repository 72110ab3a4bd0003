#pragma once
// zor-device-plugin's work: serves DevicePlugin on its own socket in the
// plugin directory, registers with the kubelet (retrying with back-off while it
// is not there), keeps the advertised devices current (inotify on the devices'
// directory, a periodic re-scan as a backstop), and serves and registers again
// when the kubelet restarts: when the kubelet's socket is created anew or the
// plugin's own socket is deleted, as a restarting kubelet does.
//
// `run` does all of it on the calling thread until `stop`, which any thread
// (or a signal's handling thread) may call; the socket is removed on the way out.

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "device_board.hpp"

namespace zor::device_plugin {

inline constexpr const char* DEFAULT_KUBELET_SOCKET = "/var/lib/kubelet/device-plugins/kubelet.sock";
inline constexpr const char* DEFAULT_PLUGIN_DIR = "/var/lib/kubelet/device-plugins/";
inline constexpr const char* DEFAULT_RESOURCE_NAME = "zor.example.com/zor";
inline constexpr const char* DEFAULT_DEVICES = "/dev/zor*";

struct DaemonOptions {
  std::string kubelet_socket = DEFAULT_KUBELET_SOCKET;
  std::string plugin_dir = DEFAULT_PLUGIN_DIR;
  std::string resource_name = DEFAULT_RESOURCE_NAME;
  std::string devices = DEFAULT_DEVICES;
  std::chrono::milliseconds rescan_interval{std::chrono::seconds(10)};
  // Waits between registration attempts: doubling from the first to the longest.
  std::chrono::milliseconds first_retry{100};
  std::chrono::milliseconds longest_retry{std::chrono::seconds(5)};
};

// The file name of the plugin's socket for a resource name: "zor.example.com_zor.sock".
std::string socket_name(const std::string& resource_name);

class DevicePluginDaemon {
 public:
  explicit DevicePluginDaemon(DaemonOptions options);
  ~DevicePluginDaemon();
  DevicePluginDaemon(const DevicePluginDaemon&) = delete;
  DevicePluginDaemon& operator=(const DevicePluginDaemon&) = delete;

  // Runs until `stop`; an error only when the daemon cannot watch at all.
  tl::expected<void, std::string> run();
  // Makes `run` return soon; safe from any thread, before or during `run`.
  void stop();

  // Where the plugin serves: the plugin directory joined with `socket_name`.
  const std::string& socket_path() const { return socket_path_; }

 private:
  class Loop;
  DaemonOptions options_;
  std::string socket_path_;
  DeviceBoard board_;
  int stop_fd_ = -1;
};

}  // namespace zor::device_plugin
