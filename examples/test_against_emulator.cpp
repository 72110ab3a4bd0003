// test_against_emulator SAMPLE_DIR
// Testing your own host code without a device. zor::emulator::Emulator is a
// whole ZOR device behind its kernel driver, in this process: pass it where the
// stack takes a zor::driver::Platform and your code runs exactly as it would on
// hardware, while the test sees what the device saw, makes the device compute
// what it likes, and injects faults. Time is virtual: a 10-second time-out
// costs no real time.
//
// SAMPLE_DIR holds a sample set written by `zor sample SAMPLE_DIR`. These checks
// are plain; in your project they would be your test framework's.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <zor/emulator/emulator.hpp>
#include <zor/package/application.hpp>
#include <zor/runtime/read_file.hpp>
#include <zor/runtime/runtime.hpp>

// --- Your host code, as you ship it -------------------------------------------

struct DeviceFiles {
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
};

// Runs `call` once on the application at the device node `node`. The platform
// is a parameter, the real one by default, so that a test can pass another.
tl::expected<std::vector<std::uint8_t>, std::string> run_once(
    std::string_view node, const DeviceFiles& files, const zor::package::Application& application,
    std::string_view call, std::span<const std::uint8_t> input,
    zor::driver::Platform& platform = zor::driver::linux_platform()) {
  auto runtime = zor::runtime::Runtime::open(node, files.configuration, platform);
  if (!runtime) return tl::unexpected("bring-up: " + runtime.error().to_string());
  if (auto loaded = runtime->load(application, files.bootloader); !loaded) {
    return tl::unexpected("load: " + loaded.error().to_string());
  }
  auto session = runtime->host_session(application);
  if (!session) return tl::unexpected("session: " + session.error().to_string());
  if (auto started = session->start(); !started) return tl::unexpected("start: " + started.error().to_string());
  auto output = session->invoke(call, input);
  if (!output) return tl::unexpected("call: " + output.error().to_string());
  return std::move(*output);
}

// --- Its tests ----------------------------------------------------------------

namespace {

int failures = 0;

void check(bool passed, std::string_view what, const std::string& detail = {}) {
  fmt::print("{} {}{}{}\n", passed ? "ok    " : "FAILED", what, detail.empty() ? "" : ": ", detail);
  if (!passed) ++failures;
}

template <typename T>
T must(tl::expected<T, zor::runtime::FileError> read) {
  if (!read) {
    fmt::print(stderr, "{}\n", read.error());
    std::exit(2);
  }
  return std::move(*read);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: test_against_emulator SAMPLE_DIR\n");
    return 2;
  }
  const std::filesystem::path sample = argv[1];
  const DeviceFiles files{must(zor::runtime::read_file(sample / "device.cfg")),
                          must(zor::runtime::read_file(sample / "bootloader.elf"))};
  const auto application = zor::package::Application::read_file(sample / "sample.zpkg");
  if (!application) {
    fmt::print(stderr, "{}\n", application.error());
    return 2;
  }
  const auto input = must(zor::runtime::read_file(sample / "graph.input"));
  const auto expected = must(zor::runtime::read_file(sample / "graph.expected"));

  {
    // The sample's application computes its calls on the emulated device.
    zor::emulator::Emulator device;
    const auto output = run_once(device.node_path(), files, *application, "graph", input, device);
    check(output && *output == expected, "the call returns what the application computed",
          output ? "" : output.error());
    check(device.violations().empty(), "the host kept every protocol of the device",
          device.violations().empty() ? "" : device.violations().front());
    const auto calls = device.application().calls();
    check(calls.size() == 1 && calls[0].name == "graph" && calls[0].input == input,
          "the device saw one call, graph, with the input given");
  }
  {
    // The device computes what the test says, whatever the package would.
    zor::emulator::Emulator device;
    device.application().set_function([](const zor::package::HostCall& call, std::span<const std::uint8_t> in) {
      std::uint64_t length = 0;
      for (const auto& slice : call.outputs) length = std::max(length, slice.file_offset + slice.size);
      std::vector<std::uint8_t> out(length);
      for (std::size_t i = 0; i < out.size() && !in.empty(); ++i)
        out[i] = static_cast<std::uint8_t>(~in[i % in.size()]);
      return out;
    });
    const auto output = run_once(device.node_path(), files, *application, "graph", input, device);
    check(output && output->size() == expected.size() && !output->empty() &&
              (*output)[0] == static_cast<std::uint8_t>(~input[0]),
          "the output is what the device computed", output ? "" : output.error());
  }
  {
    // Faults: a node that cannot be opened, and a device that never takes the
    // first batch of the load (10 seconds of virtual time).
    zor::emulator::Emulator device;
    device.faults().open = EACCES;
    const auto refused = run_once(device.node_path(), files, *application, "graph", input, device);
    check(!refused && refused.error() == "bring-up: open ZOR device: Permission denied (os error 13)",
          "a node that cannot be opened is reported", refused ? "no error" : refused.error());

    zor::emulator::Emulator stalled;
    stalled.secondary_loader().stall_from(0);
    const auto timed_out = run_once(stalled.node_path(), files, *application, "graph", input, stalled);
    check(!timed_out && timed_out.error().starts_with("load: ") &&
              timed_out.error().find("bootloader batch 0") != std::string::npos,
          "a device that stops answering makes the load time out", timed_out ? "no error" : timed_out.error());
    check(stalled.open_descriptors() == 0 && stalled.buffer_mappings() == 0, "nothing is left open after a failure");
  }

  fmt::print("{}\n", failures == 0 ? "all checks passed" : fmt::format("{} checks failed", failures));
  return failures == 0 ? 0 : 1;
}
