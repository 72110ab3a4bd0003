// `zor trace merge`: several trace-event files become one timeline, with the
// processes of different files kept apart and no thread id shared by two
// processes, and files that are not trace-event files refused by name.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "trace_format.hpp"
#include "zor/base/testing/scratch_directory.hpp"

namespace zor::tools {
namespace {

using testing::CommandResult;
using testing::slurp;

class TraceMerge : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const auto path = (scratch_.path() / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // A process `pid` called `name` with one span on its thread 1, at `ts`.
  std::string trace(const std::string& name, int pid, const std::string& process, double ts) {
    const nlohmann::json document = {
        {"traceEvents",
         {{{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", 0}, {"args", {{"name", process}}}},
          {{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", 1}, {"args", {{"name", "steps"}}}},
          {{"name", "work"}, {"cat", "step"}, {"ph", "B"}, {"ts", ts}, {"pid", pid}, {"tid", 1}},
          {{"name", "work"}, {"cat", "step"}, {"ph", "E"}, {"ts", ts + 5}, {"pid", pid}, {"tid", 1}}}}};
    return write(name, document.dump());
  }
  CommandResult zor(const std::string& arguments) {
    return testing::run_command(fmt::format("'{}' {}", ZOR_COMMAND, arguments), scratch_.path());
  }

  zor::testing::ScratchDirectory scratch_{"zor-trace-test"};
};

// The host and a device with ids of their own are kept as they are; a second
// host that ran under the same process id is given a free one, so its spans
// never land on the first host's tracks; each file's threads 0 and 1 (its
// metadata's and its steps') stay the first file's, the others' are given free
// ids with their names.
TEST_F(TraceMerge, KeepsEveryEventAndGivesACollidingProcessAndThreadAFreeId) {
  const std::string host = trace("host.json", 100, "zor run app.zpkg", 10);
  const std::string device = trace("device.json", 4194304, "device", 12);
  const std::string again = trace("again.json", 100, "zor run other.zpkg", 20);
  const std::string merged = (scratch_.path() / "merged.json").string();
  const CommandResult run = zor(fmt::format("trace merge '{}' '{}' '{}' -o '{}'", host, device, again, merged));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(merged)));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  EXPECT_EQ(check.processes, (std::map<long long, std::string>{
                                 {100, "zor run app.zpkg"}, {4194304, "device"}, {4194305, "zor run other.zpkg"}}));
  ASSERT_EQ(check.spans.size(), 3u);
  EXPECT_EQ(check.spans[0].begin, 10);
  EXPECT_EQ(check.spans[1].pid, 4194304);
  EXPECT_EQ(check.spans[2].pid, 4194305);
  EXPECT_EQ(check.spans[2].end, 25);
  EXPECT_EQ(check.threads, (std::map<std::pair<long long, long long>, std::string>{
                               {{100, 1}, "steps"}, {{4194304, 3}, "steps"}, {{4194305, 5}, "steps"}}));
  EXPECT_EQ(check.spans[1].tid, 3);
  EXPECT_EQ(check.spans[2].tid, 5);
}

// A file whose processes share thread ids (two devices' runs, each on threads
// 1 and 2, as files written before each track had an id of its own): viewers
// would pair one process's begin with another's end, so the second process's
// threads are given free ids, with their names and in their own order.
TEST_F(TraceMerge, ThreadsThatProcessesOfOneFileShareAreParted) {
  nlohmann::json events = nlohmann::json::array();
  for (const int pid : {100, 101}) {
    events.push_back(
        {{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", 1}, {"args", {{"name", std::to_string(pid)}}}});
    for (const auto& [tid, name] : std::map<int, std::string>{{1, "steps"}, {2, "requests"}}) {
      events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}});
    }
  }
  for (const int pid : {100, 101}) {
    events.push_back({{"name", "call"}, {"cat", "step"}, {"ph", "B"}, {"ts", 10 + pid}, {"pid", pid}, {"tid", 1}});
    events.push_back(
        {{"name", "open"}, {"cat", "request"}, {"ph", "i"}, {"s", "t"}, {"ts", 11 + pid}, {"pid", pid}, {"tid", 2}});
  }
  for (const int pid : {101, 100}) {
    events.push_back({{"name", "call"}, {"cat", "step"}, {"ph", "E"}, {"ts", 300 + pid}, {"pid", pid}, {"tid", 1}});
  }
  const std::string devices = write("devices.json", nlohmann::json{{"traceEvents", events}}.dump());
  const std::string device = trace("device.json", 4194304, "device", 12);
  const std::string merged = (scratch_.path() / "merged.json").string();
  ASSERT_EQ(testing::shared_thread_ids(nlohmann::json::parse(slurp(devices))).size(), 2u);
  const CommandResult run = zor(fmt::format("trace merge '{}' '{}' -o '{}'", devices, device, merged));
  ASSERT_EQ(run.status, 0) << run.err;
  const testing::TraceCheck check = testing::check_trace(nlohmann::json::parse(slurp(merged)));
  EXPECT_EQ(check.faults, std::vector<std::string>{});
  EXPECT_EQ(check.threads, (std::map<std::pair<long long, long long>, std::string>{{{100, 1}, "steps"},
                                                                                   {{100, 2}, "requests"},
                                                                                   {{101, 3}, "steps"},
                                                                                   {{101, 4}, "requests"},
                                                                                   {{4194304, 5}, "steps"}}));
  ASSERT_EQ(check.spans.size(), 3u);
  EXPECT_EQ(check.spans[1].pid, 101);
  EXPECT_EQ(check.spans[1].tid, 3);
  EXPECT_EQ(check.spans[1].end, 401);
}

TEST_F(TraceMerge, TheBareArrayFormMergesAndStandardOutputTakesTheResult) {
  const std::string bare = write("bare.json", R"([{"name":"x","ph":"i","s":"t","ts":1,"pid":7,"tid":1}])");
  const std::string host = trace("host.json", 100, "zor run app.zpkg", 10);
  const CommandResult run = zor(fmt::format("trace merge '{}' '{}' -o -", bare, host));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto merged = nlohmann::json::parse(run.out);
  ASSERT_EQ(merged.at("traceEvents").size(), 5u);
  EXPECT_EQ(merged.at("traceEvents")[0].at("name"), "x");
}

TEST_F(TraceMerge, RefusesWhatIsNotATraceEventFileByName) {
  struct Row {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"text.json", "not json", "not a trace-event file: not JSON"},
      {"object.json", R"({"events": []})", "not a trace-event file: no traceEvents"},
      {"scalar.json", R"({"traceEvents": 3})", "not a trace-event file: traceEvents is not an array"},
      {"pidless.json", R"({"traceEvents": [{"ph": "i", "ts": 1}]})",
       "not a trace-event file: an event without ph or a whole-number pid"},
  };
  const std::string good = trace("good.json", 100, "zor run app.zpkg", 10);
  const std::string merged = (scratch_.path() / "merged.json").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bad = write(row.name, row.text);
    const CommandResult run = zor(fmt::format("trace merge '{}' '{}' -o '{}'", good, bad, merged));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("zor: {}: {}\n", bad, row.reason));
  }
  const std::string missing = (scratch_.path() / "missing.json").string();
  const CommandResult absent = zor(fmt::format("trace merge '{}' '{}' -o '{}'", good, missing, merged));
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, fmt::format("zor: {}: No such file or directory\n", missing));
  EXPECT_FALSE(std::filesystem::exists(merged));

  const CommandResult one = zor(fmt::format("trace merge '{}' -o '{}'", good, merged));
  EXPECT_EQ(one.status, 2);
  EXPECT_TRUE(one.err.starts_with("zor: ")) << one.err;
}

}  // namespace
}  // namespace zor::tools
