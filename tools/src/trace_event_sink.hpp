#pragma once
// TraceEventSink: where a trace's events go, one at a time, in the order they
// happened; a trace-event file written as it goes, or a test's memory. It also
// hands out the thread ids of the tracks written to it, each once: viewers
// pair begin and end events by thread id alone, across processes, so no two
// tracks of one file may share one.

#include <atomic>

#include <nlohmann/json.hpp>

namespace zor::tools {

class TraceEventSink {
 public:
  virtual ~TraceEventSink() = default;
  // May be called from several threads at once.
  virtual void append(const nlohmann::json& event) = 0;

  // A thread id no other track of this sink has: 1, then 2, and so on. May be
  // called from several threads at once.
  int new_track_id() { return next_track_id_.fetch_add(1); }

 private:
  std::atomic<int> next_track_id_{1};
};

}  // namespace zor::tools
