// zor-device-plugin: advertises this host's ZOR devices to the kubelet, which
// then hands them to containers that request the resource. Runs until SIGTERM
// or SIGINT, then removes its socket and exits 0; usage errors exit 2, a
// daemon that cannot run at all exits 1.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "device_plugin_daemon.hpp"
#include "zor/log/stderr_sink.hpp"

namespace {

constexpr int USAGE_ERROR = 2;

int run(int argc, char** argv) {
  zor::device_plugin::DaemonOptions options;
  CLI::App app{"Advertises this host's ZOR devices to the kubelet (device plugin API v1beta1)", "zor-device-plugin"};
  app.set_version_flag("--version", std::string("zor-device-plugin ") + ZOR_VERSION, "Print the version and exit");
  app.add_option("--kubelet-socket", options.kubelet_socket, "The kubelet's registration socket")
      ->capture_default_str();
  app.add_option("--plugin-dir", options.plugin_dir, "Where the plugin makes its own socket")->capture_default_str();
  app.add_option("--resource-name", options.resource_name, "The extended resource the devices are scheduled as")
      ->capture_default_str();
  app.add_option("--devices", options.devices, "Glob pattern of the device nodes")->capture_default_str();
  double rescan_seconds = std::chrono::duration<double>(options.rescan_interval).count();
  app.add_option("--rescan-interval", rescan_seconds, "Seconds between re-scans of the nodes, besides watching them")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    fmt::print(stderr, "zor-device-plugin: {}\nusage: zor-device-plugin [OPTIONS]; --help tells more\n", error.what());
    return USAGE_ERROR;
  }
  if (options.resource_name.find('/') == std::string::npos) {
    fmt::print(stderr, "zor-device-plugin: the resource name \"{}\" has no domain (e.g. {})\n", options.resource_name,
               zor::device_plugin::DEFAULT_RESOURCE_NAME);
    return USAGE_ERROR;
  }
  options.rescan_interval = std::chrono::milliseconds(static_cast<long long>(rescan_seconds * 1000));

  zor::log::StderrSink sink(zor::log::Level::Info);
  zor::log::install_sink(&sink);

  // Blocked before any thread starts (gRPC's included), so that only the waiter below takes them.
  // SIGUSR1 is how this thread tells the waiter that the daemon ended on its own.
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);

  zor::device_plugin::DevicePluginDaemon daemon(options);
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    for (;;) {
      int signal = 0;
      sigwait(&taken, &signal);
      if (signal != SIGUSR1) {
        daemon.stop();
        return;
      }
      if (ended.load(std::memory_order_acquire)) return;
    }
  });
  const auto outcome = daemon.run();
  ended.store(true, std::memory_order_release);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  zor::log::install_sink(nullptr);
  if (!outcome) {
    fmt::print(stderr, "zor-device-plugin: {}\n", outcome.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "zor-device-plugin: {}\n", error.what());
    return 1;
  }
}
