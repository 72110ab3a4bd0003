#pragma once
// What a trace-event document must be for every viewer to draw it as written:
// each end event closes the innermost open span of its thread and repeats its
// name and category (viewers that pair by both draw nothing otherwise), no span
// is left open, a thread's times never go backwards, every process and thread
// with events is named by metadata, no event carries empty args, each flow
// arrow's finish follows a start of the same id and lies in a span, and each
// thread id, metadata included, belongs to one process only (viewers pair begin
// and end events by thread id alone, across processes). The check
// also gives the spans and instants, for tests to look at what was drawn.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zor::tools::testing {

struct TraceSpan {
  std::string name;
  std::string category;
  long long pid = 0;
  long long tid = 0;
  double begin = 0;
  double end = 0;
  std::size_t depth = 0;  // 0 for a span no other span of its thread holds
  nlohmann::json args;
};

struct TraceInstant {
  std::string name;
  long long pid = 0;
  long long tid = 0;
  double ts = 0;
  nlohmann::json args;
};

struct TraceCheck {
  std::vector<std::string> faults;  // empty for a well-formed document
  std::vector<TraceSpan> spans;     // in the order begun
  std::vector<TraceInstant> instants;
  std::map<long long, std::string> processes;                      // pid -> name
  std::map<std::pair<long long, long long>, std::string> threads;  // (pid, tid) -> name

  // The spans of process `pid` on its thread `tid`, in the order begun.
  std::vector<const TraceSpan*> spans_of(long long pid, long long tid) const {
    std::vector<const TraceSpan*> found;
    for (const TraceSpan& span : spans) {
      if (span.pid == pid && span.tid == tid) found.push_back(&span);
    }
    return found;
  }
  // The first span called `name` of process `pid` on its thread `tid`, or nullptr.
  const TraceSpan* first_span(long long pid, long long tid, const std::string& name) const {
    for (const TraceSpan* span : spans_of(pid, tid)) {
      if (span->name == name) return span;
    }
    return nullptr;
  }
  // The thread id of the thread called `name` in process `pid`, if any.
  std::optional<long long> thread(long long pid, const std::string& name) const {
    for (const auto& [thread, named] : threads) {
      if (thread.first == pid && named == name) return thread.second;
    }
    return std::nullopt;
  }
  // The pid of the process called `name`, if any.
  std::optional<long long> process(const std::string& name) const {
    for (const auto& [pid, named] : processes) {
      if (named == name) return pid;
    }
    return std::nullopt;
  }
};

// Each thread id that events of two processes carry, metadata included, once
// per process that shares it: viewers pair begin and end events by thread id
// alone, across processes. Events without a pid or tid are left to check_trace.
inline std::vector<std::string> shared_thread_ids(const nlohmann::json& document) {
  std::vector<std::string> faults;
  if (!document.is_object() || !document.contains("traceEvents") || !document.at("traceEvents").is_array()) {
    return faults;
  }
  std::map<long long, long long> process_of_thread;  // tid -> pid
  std::set<std::pair<long long, long long>> reported;
  const auto& events = document.at("traceEvents");
  for (std::size_t index = 0; index < events.size(); ++index) {
    const auto& event = events[index];
    if (!event.is_object() || !event.contains("pid") || !event.contains("tid")) continue;
    const long long pid = event.at("pid").get<long long>();
    const long long tid = event.at("tid").get<long long>();
    if (const auto [owner, first] = process_of_thread.emplace(tid, pid);
        !first && owner->second != pid && reported.insert({pid, tid}).second) {
      faults.push_back(fmt::format("event {}: thread {} of process {} is a thread of process {} too", index, tid, pid,
                                   owner->second));
    }
  }
  return faults;
}

inline TraceCheck check_trace(const nlohmann::json& document) {
  TraceCheck check;
  auto fault = [&](std::size_t index, const std::string& what) {
    check.faults.push_back(fmt::format("event {}: {}", index, what));
  };
  if (!document.is_object() || !document.contains("traceEvents") || !document.at("traceEvents").is_array()) {
    check.faults.push_back("no traceEvents array");
    return check;
  }
  using Thread = std::pair<long long, long long>;
  std::map<Thread, std::vector<std::size_t>> open;  // indexes into check.spans
  std::map<Thread, double> last;
  std::set<long long> pids_used;
  std::set<Thread> threads_used;
  std::map<std::string, std::pair<std::string, double>> flow_starts;  // id -> category, time
  const auto& events = document.at("traceEvents");
  for (std::size_t index = 0; index < events.size(); ++index) {
    const auto& event = events[index];
    if (!event.is_object() || !event.contains("ph") || !event.contains("pid") || !event.contains("tid")) {
      fault(index, "no ph, pid or tid");
      continue;
    }
    if (event.contains("args") && event.at("args").is_object() && event.at("args").empty()) fault(index, "empty args");
    const std::string phase = event.at("ph");
    const Thread thread{event.at("pid").get<long long>(), event.at("tid").get<long long>()};
    const std::string name = event.value("name", "");
    if (phase == "M") {
      const std::string named = event.contains("args") ? event.at("args").value("name", "") : "";
      if (name == "process_name") check.processes[thread.first] = named;
      if (name == "thread_name") check.threads[thread] = named;
      if ((name == "process_name" || name == "thread_name") && named.empty()) fault(index, name + " without a name");
      continue;
    }
    if (!event.contains("ts") || !event.at("ts").is_number()) {
      fault(index, "no ts");
      continue;
    }
    const double ts = event.at("ts").get<double>();
    pids_used.insert(thread.first);
    threads_used.insert(thread);
    if (last.contains(thread) && ts < last[thread]) {
      fault(index, fmt::format("{} at {} before the previous event of its thread at {}", name, ts, last[thread]));
    }
    last[thread] = ts;
    const std::string category = event.value("cat", "");
    auto& stack = open[thread];
    if (phase == "B") {
      check.spans.push_back(
          {name, category, thread.first, thread.second, ts, ts, stack.size(), event.value("args", nlohmann::json())});
      stack.push_back(check.spans.size() - 1);
    } else if (phase == "E") {
      if (stack.empty()) {
        fault(index, fmt::format("end of {} with no span open", name));
        continue;
      }
      TraceSpan& closed = check.spans[stack.back()];
      if (name != closed.name || category != closed.category) {
        fault(index, fmt::format("end of {} ({}) closes {} ({})", name, category, closed.name, closed.category));
      }
      closed.end = ts;
      stack.pop_back();
    } else if (phase == "i" || phase == "I") {
      check.instants.push_back({name, thread.first, thread.second, ts, event.value("args", nlohmann::json())});
    } else if (phase == "s" || phase == "f") {
      const std::string id = event.contains("id") ? event.at("id").dump() : "";
      if (stack.empty()) fault(index, fmt::format("flow {} {} outside any span", phase, id));
      if (phase == "s") {
        flow_starts[id] = {category, ts};
      } else if (!flow_starts.contains(id) || flow_starts[id].first != category || flow_starts[id].second > ts) {
        fault(index, fmt::format("flow {} finishes without an earlier start", id));
      }
    }
  }
  for (const auto& [thread, stack] : open) {
    for (std::size_t span : stack) check.faults.push_back("span " + check.spans[span].name + " never ends");
  }
  for (long long pid : pids_used) {
    if (!check.processes.contains(pid)) check.faults.push_back(fmt::format("process {} has no name", pid));
  }
  for (const Thread& thread : threads_used) {
    if (!check.threads.contains(thread)) {
      check.faults.push_back(fmt::format("thread {} of process {} has no name", thread.second, thread.first));
    }
  }
  for (std::string& fault : shared_thread_ids(document)) check.faults.push_back(std::move(fault));
  return check;
}

}  // namespace zor::tools::testing
