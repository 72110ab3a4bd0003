#pragma once
// A trace's events kept in memory, for tests to read back as the document a
// trace file would hold.

#include <mutex>

#include <nlohmann/json.hpp>

#include "../src/trace_event_sink.hpp"

namespace zor::tools::testing {

class RecordedTrace final : public TraceEventSink {
 public:
  void append(const nlohmann::json& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  nlohmann::json document() const {
    std::lock_guard lock(mutex_);
    return {{"traceEvents", events_}, {"displayTimeUnit", "ms"}};
  }

 private:
  mutable std::mutex mutex_;
  nlohmann::json events_ = nlohmann::json::array();
};

}  // namespace zor::tools::testing
