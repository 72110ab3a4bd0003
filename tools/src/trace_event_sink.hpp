#pragma once
// TraceEventSink: where a trace's events go, one at a time, in the order they
// happened; a trace-event file written as it goes, or a test's memory.

#include <nlohmann/json.hpp>

namespace zor::tools {

class TraceEventSink {
 public:
  virtual ~TraceEventSink() = default;
  // May be called from several threads at once.
  virtual void append(const nlohmann::json& event) = 0;
};

}  // namespace zor::tools
