// The trace document of `zor run`: spans from the device's steps carry their
// fields and the names of what they wait for, stay nested and closed whatever
// the run ended with, and every viewer can pair, place and label them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/run_trace.hpp"
#include "recorded_trace.hpp"
#include "run_events.hpp"
#include "trace_format.hpp"

namespace zor::tools {
namespace {

using testing::feed;
using testing::WaitFor;
namespace steps = driver::steps;

const TraceProcess PROCESS{42, "zor run app.zpkg"};

// A RunTrace of PROCESS over events kept in memory.
struct Recorded {
  testing::RecordedTrace sink;
  RunTrace trace{PROCESS, sink};
  // What the file would hold once the run is over.
  nlohmann::json document() {
    trace.finish();
    return sink.document();
  }
};

// Every span's name in the order begun, once the document passed the format check.
std::vector<std::string> spans(const nlohmann::json& document) {
  const testing::TraceCheck check = testing::check_trace(document);
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  std::vector<std::string> begun;
  for (const auto& span : check.spans) begun.push_back(span.name);
  return begun;
}

// The events that are not metadata, in order.
std::vector<nlohmann::json> drawn(const nlohmann::json& document) {
  std::vector<nlohmann::json> events;
  for (const auto& event : document.at("traceEvents")) {
    if (event.at("ph") != "M") events.push_back(event);
  }
  return events;
}

TEST(RunTrace, ABatchThatTimesOutLeavesNoSpanOpen) {
  Recorded recorded;
  RunTrace& trace = recorded.trace;
  trace.begin_step("load");
  feed(trace, {steps::LoadBegun{128, 2, 0}, steps::SecondaryLoaderInstallBegun{128, 1024},
               steps::SecondaryLoaderInstalled{}, steps::TransportBufferSetUpBegun{0, 4096},
               steps::TransportBufferSetUp{0, 4096}, steps::BatchSubmitted{0, 0, 4096}});
  testing::waited(trace, 0x302C, WaitFor::BatchTaken);
  feed(trace, {steps::BatchTaken{0}, steps::BatchSubmitted{1, 64, 4096},
               testing::wait_begun(0x302C, WaitFor::BatchTaken)});  // never ends: the load fails
  trace.end_step("load");
  EXPECT_EQ(spans(recorded.document()),
            (std::vector<std::string>{"load", "loader", "install secondary loader", "set up transport buffer",
                                      "batch 0", "wait: batch 0 taken", "batch 1", "wait: batch 1 taken"}));
}

TEST(RunTrace, EachPhaseOfACallHoldsItsTwoWaitsNamedForThePhase) {
  Recorded recorded;
  RunTrace& trace = recorded.trace;
  trace.on_step(steps::CallBegun{"stream", 2, 2, true});
  for (std::uint32_t phase = 0; phase < 2; ++phase) testing::phase(trace, "stream", phase);
  trace.on_step(steps::CallCompleted{"stream", 48});
  EXPECT_EQ(
      spans(recorded.document()),
      (std::vector<std::string>{"invoke stream", "phase 0", "wait: idle before phase 0", "wait: phase 0 handed back",
                                "phase 1", "wait: idle before phase 1", "wait: phase 1 handed back"}));
}

// Each span's category and arguments, from the fields of the step that begins
// it; a step without fields gives a span without args, never empty ones.
TEST(RunTrace, SpansCarryTheFieldsOfTheirSteps) {
  struct Row {
    driver::Step step;
    std::string name;
    std::string category;
    nlohmann::json args;  // null: no args at all
  };
  const auto wait = [](WaitFor purpose) {
    return steps::WaitBegun{0x302C, 0, std::chrono::milliseconds(2500), purpose};
  };
  const nlohmann::json wait_args = {{"register", "0x302c"}, {"expected", 0}, {"timeout_ms", 2500}};
  const std::vector<Row> rows = {
      {steps::OpenBegun{"/dev/zor0"}, "open", "device", {{"path", "/dev/zor0"}}},
      {steps::InitialisationBegun{}, "initialisation", "device", nullptr},
      {steps::ReplayBegun{4}, "replay", "device", {{"register_writes", 4}}},
      {steps::LoadBegun{64, 1, 3}, "loader", "load", {{"tile_count", 64}, {"final_mark", 3}}},
      {steps::SecondaryLoaderInstallBegun{64, 1024},
       "install secondary loader",
       "load",
       {{"tile_count", 64}, {"bootloader_bytes", 1024}}},
      {steps::TransportBufferSetUpBegun{0, 0x2842000},
       "set up transport buffer",
       "load",
       {{"index", 0}, {"bytes", 0x2842000}}},
      {steps::BatchSubmitted{2, 128, 4096},
       "batch 2",
       "load",
       {{"batch", 2}, {"first_tile", 128}, {"transport_bytes", 4096}}},
      {steps::SessionStartBegun{3}, "handshake", "session", {{"startup_mark", 3}}},
      {steps::CallBegun{"graph", 1, 2, false},
       "invoke graph",
       "call",
       {{"call", "graph"}, {"command", 1}, {"phases", 2}}},
      {steps::PhaseBegun{"graph", 1}, "phase 1", "call", {{"call", "graph"}}},
      {wait(WaitFor::BatchTaken), "wait: batch 0 taken", "wait", wait_args},
      {wait(WaitFor::ReadyForExecuteSentinel), "wait: loader ready for the execute sentinel", "wait", wait_args},
      {wait(WaitFor::ExecuteSentinel), "wait: execute sentinel", "wait", wait_args},
      {wait(WaitFor::InitialSync), "wait: application's initial sync", "wait", wait_args},
      {wait(WaitFor::SessionHandshake), "wait: session handshake", "wait", wait_args},
      {wait(WaitFor::PagesTaken), "wait: pages taken", "wait", wait_args},
      {wait(WaitFor::IdleBeforeHandOver), "wait: idle before phase 0", "wait", wait_args},
      {wait(WaitFor::PhaseHandBack), "wait: phase 0 handed back", "wait", wait_args},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorded recorded;
    RunTrace& trace = recorded.trace;
    trace.on_step(row.step);
    const auto document = recorded.document();
    EXPECT_EQ(testing::check_trace(document).faults, std::vector<std::string>{});
    std::vector<nlohmann::json> span;
    for (const auto& event : drawn(document)) {
      if (event.at("ph") == "B" || event.at("ph") == "E") span.push_back(event);
    }
    ASSERT_EQ(span.size(), 2u);  // begun, and closed by the document
    EXPECT_EQ(span[0].at("ph"), "B");
    EXPECT_EQ(span[0].at("name"), row.name);
    EXPECT_EQ(span[0].at("cat"), row.category);
    EXPECT_EQ(span[0].value("args", nlohmann::json()), row.args);
    EXPECT_EQ(span[0].at("tid"), trace.thread_id(RunTrack::Steps));
    // The end repeats what viewers pair it by, and nothing else.
    EXPECT_EQ(span[1], (nlohmann::json{{"name", row.name},
                                       {"cat", row.category},
                                       {"ph", "E"},
                                       {"ts", span[1].at("ts")},
                                       {"pid", 42},
                                       {"tid", trace.thread_id(RunTrack::Steps)}}));
  }
}

// Register accesses and requests are instants on tracks of their own, so that
// flame views draw the steps alone.
TEST(RunTrace, RegisterAccessesRequestsAndHostMemoryAreNamedInstantsOnTheirOwnTracks) {
  struct Row {
    driver::PlatformCall call;
    std::string name;
    RunTrack track;
    nlohmann::json args;
  };
  using Kind = driver::PlatformCall::Kind;
  const std::vector<Row> rows = {
      {{.kind = Kind::Store, .offset = 0x302C, .value = 1},
       "write HSP mark",
       RunTrack::Registers,
       {{"register", "HSP mark"}, {"offset", "0x302c"}, {"value", "0x1"}}},
      {{.kind = Kind::Load, .offset = 0x3030, .value = 0},
       "read HSP acknowledge",
       RunTrack::Registers,
       {{"register", "HSP acknowledge"}, {"offset", "0x3030"}, {"value", "0x0"}}},
      {{.kind = Kind::Request, .request = 0xED12, .argument = 0},
       "detach all host buffers",
       RunTrack::Requests,
       {{"request", "detach all host buffers"}, {"code", "0xed12"}, {"argument", "0x0"}, {"result", 0}}},
      {{.kind = Kind::MapHostMemory, .result = 0, .bytes = 0x2842000},
       "map host memory",
       RunTrack::Requests,
       {{"bytes", 0x2842000}, {"result", 0}}},
      {{.kind = Kind::UnmapHostMemory, .result = -1, .bytes = 4096},
       "unmap host memory",
       RunTrack::Requests,
       {{"bytes", 4096}, {"result", -1}}},
      {{.kind = Kind::MapConfig, .result = 0}, "map configuration space", RunTrack::Requests, {{"result", 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorded recorded;
    RunTrace& trace = recorded.trace;
    trace.observe(row.call);
    const auto events = drawn(recorded.document());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("ph"), "i");
    EXPECT_EQ(events[0].at("name"), row.name);
    EXPECT_EQ(events[0].at("tid"), trace.thread_id(row.track));
    EXPECT_EQ(events[0].at("args"), row.args);
  }
}

TEST(RunTrace, MetadataNamesTheProcessAndEachTrack) {
  Recorded recorded;
  RunTrace& trace = recorded.trace;
  trace.begin_step("bring-up");
  trace.observe({.kind = driver::PlatformCall::Kind::Store, .offset = 0x302C, .value = 1});
  trace.observe({.kind = driver::PlatformCall::Kind::Open, .result = 3});
  const testing::TraceCheck check = testing::check_trace(recorded.document());
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  EXPECT_EQ(check.processes, (std::map<long long, std::string>{{42, "zor run app.zpkg"}}));
  EXPECT_EQ(check.threads, (std::map<std::pair<long long, long long>, std::string>{
                               {{42, 1}, "steps"}, {{42, 2}, "registers"}, {{42, 3}, "requests"}}));
}

// Runs of several devices share a file, each a process of its own: viewers pair
// begin and end events by thread id alone, so no two tracks of the file share
// one, and each process's metadata lies on a thread of its own.
TEST(RunTrace, TracksOfProcessesSharingASinkHaveThreadIdsOfTheirOwn) {
  testing::RecordedTrace sink;
  RunTrace first({42, "zor run app.zpkg on /dev/zor0"}, sink, "zor0");
  RunTrace second({43, "zor run app.zpkg on /dev/zor1"}, sink, "zor1");
  for (RunTrace* trace : {&first, &second}) {
    trace->begin_step("bring-up");
    trace->observe({.kind = driver::PlatformCall::Kind::Store, .offset = 0x302C, .value = 1});
    trace->observe({.kind = driver::PlatformCall::Kind::Open, .result = 3});
    trace->end_step("bring-up");
  }
  first.finish();
  second.finish();
  const testing::TraceCheck check = testing::check_trace(sink.document());
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  EXPECT_EQ(check.threads, (std::map<std::pair<long long, long long>, std::string>{{{42, 1}, "steps"},
                                                                                   {{42, 2}, "registers"},
                                                                                   {{42, 3}, "requests"},
                                                                                   {{43, 4}, "steps"},
                                                                                   {{43, 5}, "registers"},
                                                                                   {{43, 6}, "requests"}}));
  ASSERT_EQ(check.spans.size(), 2u);
  EXPECT_EQ(check.spans[1].pid, 43);
  EXPECT_EQ(check.spans[1].tid, 4);
}

// Each hand-over to the device starts a flow from the span it happens in, with
// the id a device's trace finishes it under: batches and the execute sentinel
// count as load hand-overs, phases count across the calls of the run.
TEST(RunTrace, EachHandOverStartsAFlowFromItsSpan) {
  Recorded recorded;
  RunTrace& trace = recorded.trace;
  feed(trace, {steps::LoadBegun{64, 1, 3}, steps::BatchSubmitted{0, 0, 4096}});
  testing::waited(trace, 0x302C, WaitFor::BatchTaken);
  feed(trace, {steps::BatchTaken{0}});
  testing::waited(trace, 0x302C, WaitFor::ReadyForExecuteSentinel);
  testing::waited(trace, 0x302C, WaitFor::ExecuteSentinel);
  feed(trace, {steps::LoadDone{64}, steps::CallBegun{"graph", 1, 2, false}});
  for (std::uint32_t phase = 0; phase < 2; ++phase) testing::phase(trace, "graph", phase);
  feed(trace, {steps::CallCompleted{"graph", 8}, steps::CallBegun{"stream", 2, 1, true}});
  testing::phase(trace, "stream", 0);
  feed(trace, {steps::CallCompleted{"stream", 8}});

  const auto document = recorded.document();
  EXPECT_EQ(testing::check_trace(document).faults, std::vector<std::string>{});
  std::vector<std::string> flows;
  std::vector<std::string> open;
  for (const auto& event : drawn(document)) {
    if (event.at("ph") == "B") open.push_back(event.at("name"));
    if (event.at("ph") == "E") open.pop_back();
    if (event.at("ph") == "s") flows.push_back(event.at("id").get<std::string>() + " in " + open.back());
  }
  EXPECT_EQ(flows, (std::vector<std::string>{"load hand-over 0 in batch 0", "load hand-over 1 in loader",
                                             "phase hand-over 0 in phase 0", "phase hand-over 1 in phase 1",
                                             "phase hand-over 2 in phase 0"}));
}

// Once the run is finished (a second Ctrl-C ends it while the devices still
// work), what their threads still report is dropped: nothing begins that would never end.
TEST(RunTrace, WhatComesAfterTheFinishIsDropped) {
  Recorded recorded;
  RunTrace& trace = recorded.trace;
  trace.begin_step("load");
  feed(trace, {steps::LoadBegun{64, 1, 3}});
  trace.finish();
  trace.begin_step("session start");
  feed(trace, {steps::BatchSubmitted{0, 0, 4096}, testing::wait_begun(0x302C, WaitFor::BatchTaken)});
  trace.observe({.kind = driver::PlatformCall::Kind::Store, .offset = 0x302C, .value = 1});
  trace.end_step("load");
  const auto document = recorded.document();
  EXPECT_EQ(spans(document), (std::vector<std::string>{"load", "loader"}));
  EXPECT_EQ(drawn(document).size(), 4u);  // the two spans' begins and ends
}

// Beside other devices in one file, a device's flows are scoped by its name,
// since flow ids are global to a file.
TEST(RunTrace, BesideOtherDevicesTheFlowsAreScopedByTheDevicesName) {
  testing::RecordedTrace sink;
  RunTrace trace({43, "zor run app.zpkg on /dev/zor1"}, sink, "zor1");
  feed(trace, {steps::LoadBegun{64, 1, 3}, steps::BatchSubmitted{0, 0, 4096}});
  trace.finish();
  std::vector<std::string> flows;
  for (const auto& event : drawn(sink.document())) {
    if (event.at("ph") == "s") flows.push_back(event.at("id"));
  }
  EXPECT_EQ(flows, std::vector<std::string>{"zor1 load hand-over 0"});
}

}  // namespace
}  // namespace zor::tools
