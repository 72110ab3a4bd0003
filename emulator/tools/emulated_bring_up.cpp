// zor-bring-up-demo: brings the in-process emulated ZOR device up through
// Runtime::open with a small recorded configuration, closes it again, and shows
// what happened: the stack's events (on standard error), the requests and
// register accesses in the order the device saw them, and whether the host kept
// to the device's protocol. Exits non-zero if anything went wrong.

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "zor/emulator/emulator.hpp"
#include "zor/log/stderr_sink.hpp"
#include "zor/package/device_config_write.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/support/device_config_file.hpp"

int main() {
  zor::log::StderrSink sink(zor::log::Level::Debug);
  zor::log::install_sink(&sink);

  zor::emulator::Emulator emulator;
  // A recorded configuration as a capture would hold it, HSP protocol writes included;
  // those two are skipped and the registers cleared instead.
  const std::vector<zor::package::DeviceConfigWrite> recorded = {
      {0x2000, 0x11}, {0x3044, 0x800}, {0x302C, 0x1}, {0x3030, 0x1}};
  const std::vector<std::uint8_t> configuration = zor::support::write_device_config(recorded);

  fmt::print("bringing up the emulated ZOR device at {}\n", emulator.node_path());
  std::fflush(stdout);  // keep this line ahead of the events on stderr
  {
    auto runtime = zor::runtime::Runtime::open(emulator.node_path(), configuration, emulator);
    if (!runtime) {
      fmt::print(stderr, "bring-up failed: {}\n", runtime.error().debug());
      return 1;
    }
    std::fflush(stderr);
    fmt::print("device up; closing it\n");
  }

  fmt::print("requests and register accesses, in order:\n");
  for (const std::string& access : zor::emulator::describe(emulator.log())) fmt::print("  {}\n", access);

  bool sound = true;
  if (emulator.open_descriptors() != 0 || emulator.config_mappings() != 0) {
    fmt::print("device left open: {} descriptors, {} mappings\n", emulator.open_descriptors(),
               emulator.config_mappings());
    sound = false;
  }
  const std::vector<std::string> violations = emulator.violations();
  if (violations.empty()) {
    fmt::print("no protocol violations\n");
  } else {
    for (const std::string& violation : violations) fmt::print("protocol violation: {}\n", violation);
    sound = false;
  }
  zor::log::install_sink(nullptr);
  return sound ? 0 : 1;
}
