// hardware_smoke: the smoke tests against an attached ZOR device.
//
// Every test here is registered as ignored: an ordinary run reports each one
// skipped with its reason and reads nothing from the environment. They run
// only on request, on a machine with a device:
//   hardware_smoke --ignored           only the ignored tests
//   hardware_smoke --include-ignored   all tests
// GoogleTest's own flags (--gtest_filter and the like) pass through; any other
// argument is refused with the usage, exit status 2.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "smoke/smoke_tests.hpp"
#include "zor/driver/platform.hpp"

namespace {

enum class Selection { NotIgnored, OnlyIgnored, All };

struct Registration {
  const char* name;
  bool ignored;
  const char* reason;  // shown when the test is skipped for being ignored
  std::function<void()> body;
  const char* file;
  int line;
};

// The tests, in their order.
std::vector<Registration> registrations() {
  return {
      {"device_initializes", true, "requires an attached ZOR",
       [] { zor::smoke::device_initializes(zor::driver::linux_platform()); }, __FILE__, __LINE__},
      {"packaged_host_call_runs", true, "requires an attached ZOR and a known-good package",
       [] { zor::smoke::packaged_host_call_runs(zor::driver::linux_platform()); }, __FILE__, __LINE__},
  };
}

class SmokeTest : public ::testing::Test {
 public:
  SmokeTest(const Registration& registration, bool skip) : registration_(registration), skip_(skip) {}

  void TestBody() override {
    if (skip_) GTEST_SKIP() << registration_.reason;
    registration_.body();
  }

 private:
  Registration registration_;
  bool skip_;
};

constexpr const char* USAGE = R"(usage: hardware_smoke [--ignored | --include-ignored] [--gtest_* flags]

The smoke tests against an attached ZOR device. Both are ignored unless asked for:
  --ignored           run only the ignored tests (device_initializes, packaged_host_call_runs)
  --include-ignored   run every test
  -h, --help          this help, then GoogleTest's (--gtest_filter, --gtest_list_tests, ...)

Inputs come from the environment:
  ZOR_DEVICE          device node (default /dev/zor0)
  ZOR_CONFIG          device configuration file (required)
  ZOR_SMOKE_PACKAGE   application package (required by packaged_host_call_runs)
  ZOR_BOOTLOADER      bootloader ELF image (required by packaged_host_call_runs)
  ZOR_SMOKE_CALL      host call to invoke (default graph)
  ZOR_SMOKE_INPUT     file holding the call's input (default: empty input)
  ZOR_SMOKE_EXPECTED  file holding the exact expected output (default: no comparison)
  ZOR_MAX_DECODED_BYTES  most bytes the package's blobs may decode to in all
                      (default: the reader's, every byte a load can place on a device)
  ZOR_READ_THREADS    threads that decode the package's blobs (default 0: one per core)
)";

bool is_googletest_flag(const char* argument) {
  return std::strncmp(argument, "--gtest_", 8) == 0 || std::strncmp(argument, "-gtest_", 7) == 0 ||
         std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-?") == 0;
}

// Takes the selection flags out of argv, leaving GoogleTest's for it; nullopt
// (after printing why and the usage) for any other argument.
std::optional<Selection> take_selection(int& argc, char** argv) {
  Selection selection = Selection::NotIgnored;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignored") == 0) {
      if (selection != Selection::All) selection = Selection::OnlyIgnored;
    } else if (std::strcmp(argv[i], "--include-ignored") == 0) {
      selection = Selection::All;
    } else if (is_googletest_flag(argv[i])) {
      if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) std::fputs(USAGE, stdout);
      argv[kept++] = argv[i];
    } else {
      std::fprintf(stderr, "hardware_smoke: unknown argument \"%s\"\n%s", argv[i], USAGE);
      return std::nullopt;
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return selection;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Selection> taken = take_selection(argc, argv);
  if (!taken) return 2;
  const Selection selection = *taken;
  ::testing::InitGoogleTest(&argc, argv);

  for (const Registration& registration : registrations()) {
    if (selection == Selection::OnlyIgnored && !registration.ignored) continue;
    const bool skip = registration.ignored && selection == Selection::NotIgnored;
    ::testing::RegisterTest("hardware_smoke", registration.name, nullptr, nullptr, registration.file, registration.line,
                            [registration, skip]() -> SmokeTest* { return new SmokeTest(registration, skip); });
  }
  return RUN_ALL_TESTS();
}
