// run_call DEVICE CONFIGURATION BOOTLOADER PACKAGE CALL INPUT OUTPUT
// From files to output bytes: brings up the device at DEVICE with its
// configuration file, loads the package with the bootloader image, starts a
// host-exchange session, runs host call CALL once on the bytes of INPUT and
// writes the bytes it returns to OUTPUT.
//
// No device at hand? `zor sample DIR` writes a package, a bootloader image, a
// configuration file and each call's input, and zor-emulate puts an emulated
// device at a node for the program it runs:
//   zor-emulate --node DIR/zor0 -- run_call DIR/zor0 DIR/device.cfg
//     DIR/bootloader.elf DIR/sample.zpkg graph DIR/graph.input graph.output
// (one command line).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <zor/log/stderr_sink.hpp>
#include <zor/package/application.hpp>
#include <zor/runtime/read_file.hpp>
#include <zor/runtime/runtime.hpp>

namespace {

struct Job {
  std::string device, configuration, bootloader, package, call, input;
};

template <typename... Arguments>
tl::unexpected<std::string> failed(fmt::format_string<Arguments...> format, Arguments&&... arguments) {
  return tl::unexpected(fmt::format(format, std::forward<Arguments>(arguments)...));
}

tl::expected<std::vector<std::uint8_t>, std::string> run_call(const Job& job) {
  // Every file is read before the device is touched: a missing one leaves it alone.
  const auto application = zor::package::Application::read_file(job.package);
  if (!application) return failed("{}: {}", job.package, application.error());
  const auto configuration = zor::runtime::read_file(job.configuration);
  if (!configuration) return failed("{}", configuration.error());
  const auto bootloader = zor::runtime::read_file(job.bootloader);
  if (!bootloader) return failed("{}", bootloader.error());
  const auto input = zor::runtime::read_file(job.input);
  if (!input) return failed("{}", input.error());

  auto runtime = zor::runtime::Runtime::open(job.device, *configuration);
  if (!runtime) return failed("cannot bring up {}: {}", job.device, runtime.error());
  // Started with the package's own start-up mark, which its session expects.
  if (auto loaded = runtime->load(*application, *bootloader); !loaded) {
    return failed("cannot load {}: {}", job.package, loaded.error());
  }
  // The session borrows the runtime's device: declared after the runtime, it
  // is dropped first, detaching its pages while the device is open.
  auto session = runtime->host_session(*application);
  if (!session) return failed("cannot make a session: {}", session.error());
  if (auto started = session->start(); !started) return failed("cannot start the session: {}", started.error());
  auto output = session->invoke(job.call, *input);
  if (!output) return failed("host call {} failed: {}", job.call, output.error());
  return std::move(*output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: run_call DEVICE CONFIGURATION BOOTLOADER PACKAGE CALL INPUT OUTPUT\n");
    return 2;
  }
  const Job job{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]};
  const std::string output_path = argv[7];

  // The libraries log through a hook and print nothing themselves: show their
  // INFO events ("loading application", ...) on stderr.
  zor::log::StderrSink sink(zor::log::Level::Info);
  zor::log::install_sink(&sink);

  // Runtime::open blocks every signal of its thread for good, and the device's
  // waits block that thread. So the device gets a thread of its own, and this
  // one keeps its signals: Ctrl-C still ends the program.
  tl::expected<std::vector<std::uint8_t>, std::string> output;
  std::thread device_thread([&] { output = run_call(job); });
  device_thread.join();
  zor::log::install_sink(nullptr);

  if (!output) {
    fmt::print(stderr, "run_call: {}\n", output.error());
    return 1;
  }
  std::ofstream file(output_path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(output->data()), static_cast<std::streamsize>(output->size()));
  if (!file.flush()) {
    fmt::print(stderr, "run_call: cannot write {}\n", output_path);
    return 1;
  }
  fmt::print("{}: {} bytes to {}\n", job.call, output->size(), output_path);
  return 0;
}
