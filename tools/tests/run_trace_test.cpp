// The trace document of `zor run`: spans from the libraries' events stay nested
// and closed whatever the run ended with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/run_trace.hpp"
#include "run_events.hpp"

namespace zor::tools {
namespace {

using testing::emit;

// Every span's name in the order begun, checking that each end closes the innermost open one.
std::vector<std::string> spans(const nlohmann::json& document) {
  std::vector<std::string> begun, open;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") == "B") {
      begun.push_back(event.at("name"));
      open.push_back(event.at("name"));
    } else if (event.at("ph") == "E") {
      EXPECT_FALSE(open.empty());
      if (open.empty()) break;
      EXPECT_EQ(event.at("name"), open.back());
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty());
  return begun;
}

TEST(RunTrace, ABatchThatTimesOutLeavesNoSpanOpen) {
  RunTrace trace;
  trace.begin_step("load");
  emit(trace, "loading application", {{"tile_count", std::uint64_t{128}}});
  emit(trace, "installing secondary bootloader");
  emit(trace, "submitting application tile batch", {{"batch", std::uint64_t{0}}});
  emit(trace, "waiting for HSP mark", {{"register", "0x302c"}});
  emit(trace, "observed HSP mark", {{"register", "0x302c"}});
  emit(trace, "submitting application tile batch", {{"batch", std::uint64_t{1}}});
  emit(trace, "waiting for HSP mark", {{"register", "0x302c"}});  // never observed: the load fails
  trace.end_step("load");
  EXPECT_EQ(spans(trace.document()),
            (std::vector<std::string>{"load", "loader", "install secondary loader", "batch 0", "wait", "batch 1", "wait"}));
}

TEST(RunTrace, EachPhaseOfACallHoldsItsTwoWaits) {
  RunTrace trace;
  emit(trace, "invoking streaming host exchange call", {{"call", "stream"}, {"phases", std::uint64_t{2}}});
  for (int wait = 0; wait < 4; ++wait) {
    emit(trace, "waiting for HSP mark", {{"register", "0x3030"}});
    emit(trace, "observed HSP mark", {{"register", "0x3030"}});
  }
  emit(trace, "host exchange call completed", {{"call", "stream"}});
  EXPECT_EQ(spans(trace.document()),
            (std::vector<std::string>{"invoke stream", "phase 0", "wait", "wait", "phase 1", "wait", "wait"}));
}

TEST(RunTrace, RegisterAccessesAndRequestsAreNamedInstants) {
  RunTrace trace;
  trace.observe({.kind = driver::PlatformCall::Kind::Store, .offset = 0x302C, .value = 1});
  trace.observe({.kind = driver::PlatformCall::Kind::Request, .request = 0xED12, .argument = 0});
  const auto events = trace.document().at("traceEvents");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("name"), "write HSP mark");
  EXPECT_EQ(events[0].at("args").at("value"), "0x1");
  EXPECT_EQ(events[1].at("name"), "detach all host buffers");
  EXPECT_EQ(events[1].at("args").at("code"), "0xed12");
}

}  // namespace
}  // namespace zor::tools
