// hardware_smoke: the smoke tests against an attached ZOR device.
//
// Every test here is registered as ignored: an ordinary run reports each one
// skipped with its reason and reads nothing from the environment. They run
// only on request, on a machine with a device:
//   hardware_smoke --ignored           only the ignored tests
//   hardware_smoke --include-ignored   all tests
// Every other argument goes to GoogleTest (--gtest_filter and the like).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// Takes the selection flags out of argv, leaving the rest for GoogleTest.
Selection take_selection(int& argc, char** argv) {
  Selection selection = Selection::NotIgnored;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignored") == 0) {
      if (selection != Selection::All) selection = Selection::OnlyIgnored;
    } else if (std::strcmp(argv[i], "--include-ignored") == 0) {
      selection = Selection::All;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return selection;
}

}  // namespace

int main(int argc, char** argv) {
  const Selection selection = take_selection(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);

  for (const Registration& registration : registrations()) {
    if (selection == Selection::OnlyIgnored && !registration.ignored) continue;
    const bool skip = registration.ignored && selection == Selection::NotIgnored;
    ::testing::RegisterTest("hardware_smoke", registration.name, nullptr, nullptr, registration.file,
                            registration.line, [registration, skip]() -> SmokeTest* {
                              return new SmokeTest(registration, skip);
                            });
  }
  return RUN_ALL_TESTS();
}
