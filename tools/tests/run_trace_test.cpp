// The trace document of `zor run`: spans from the device's steps carry their
// fields, and stay nested and closed whatever the run ended with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/run_trace.hpp"
#include "run_events.hpp"

namespace zor::tools {
namespace {

using testing::feed;
using testing::WaitFor;
namespace steps = driver::steps;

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
  feed(trace, {steps::LoadBegun{128, 2, 0}, steps::SecondaryLoaderInstallBegun{128, 1024},
               steps::SecondaryLoaderInstalled{}, steps::BatchSubmitted{0, 0, 4096}});
  testing::waited(trace, 0x302C, WaitFor::BatchTaken);
  feed(trace, {steps::BatchTaken{0}, steps::BatchSubmitted{1, 64, 4096},
               testing::wait_begun(0x302C, WaitFor::BatchTaken)});  // never ends: the load fails
  trace.end_step("load");
  EXPECT_EQ(spans(trace.document()), (std::vector<std::string>{"load", "loader", "install secondary loader", "batch 0",
                                                               "wait", "batch 1", "wait"}));
}

TEST(RunTrace, EachPhaseOfACallHoldsItsTwoWaits) {
  RunTrace trace;
  trace.on_step(steps::CallBegun{"stream", 2, 2, true});
  for (std::uint32_t phase = 0; phase < 2; ++phase) testing::phase(trace, "stream", phase);
  trace.on_step(steps::CallCompleted{"stream", 48});
  EXPECT_EQ(spans(trace.document()),
            (std::vector<std::string>{"invoke stream", "phase 0", "wait", "wait", "phase 1", "wait", "wait"}));
}

// Each span's category and arguments, from the fields of the step that begins it.
TEST(RunTrace, SpansCarryTheFieldsOfTheirSteps) {
  struct Row {
    driver::Step step;
    std::string name;
    std::string category;
    nlohmann::json args;
  };
  const std::vector<Row> rows = {
      {steps::OpenBegun{"/dev/zor0"}, "open", "device", {{"path", "/dev/zor0"}}},
      {steps::InitialisationBegun{}, "initialisation", "device", nlohmann::json::object()},
      {steps::ReplayBegun{4}, "replay", "device", {{"register_writes", 4}}},
      {steps::LoadBegun{64, 1, 3}, "loader", "load", {{"tile_count", 64}, {"final_mark", 3}}},
      {steps::SecondaryLoaderInstallBegun{64, 1024},
       "install secondary loader",
       "load",
       {{"tile_count", 64}, {"bootloader_bytes", 1024}}},
      {steps::BatchSubmitted{2, 128, 4096},
       "batch 2",
       "load",
       {{"batch", 2}, {"first_tile", 128}, {"transport_bytes", 4096}}},
      {steps::SessionStartBegun{3}, "handshake", "session", {{"startup_mark", 3}}},
      {steps::CallBegun{"graph", 1, 2, false},
       "invoke graph",
       "call",
       {{"call", "graph"}, {"command", 1}, {"phases", 2}}},
      {steps::PhaseBegun{"graph", 1}, "phase 1", "call", nlohmann::json::object()},
      {steps::WaitBegun{0x3030, 0, std::chrono::milliseconds(2500), WaitFor::PhaseHandBack},
       "wait",
       "wait",
       {{"register", "0x3030"}, {"expected", 0}, {"timeout_ms", 2500}}},
  };
  for (const Row& row : rows) {
    RunTrace trace;
    trace.on_step(row.step);
    const auto events = trace.document().at("traceEvents");
    ASSERT_EQ(events.size(), 2u) << row.name;  // begun, and closed by the document
    EXPECT_EQ(events[0].at("ph"), "B");
    EXPECT_EQ(events[0].at("name"), row.name);
    EXPECT_EQ(events[0].at("cat"), row.category) << row.name;
    EXPECT_EQ(events[0].at("args"), row.args) << row.name;
  }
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
