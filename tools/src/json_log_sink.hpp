#pragma once
// A sink that prints events at or above a level to standard error as one JSON
// object a line: timestamp (UTC, ISO 8601 with microseconds), level, target,
// message and the event's fields.

#include <string>

#include "zor/log/log.hpp"

namespace zor::tools {

class JsonLogSink final : public log::Sink {
 public:
  explicit JsonLogSink(log::Level minimum) : minimum_(minimum) {}
  void record(const log::Event& event) override;

  // The line printed for `event` (without its newline), at `timestamp`.
  static std::string line(const log::Event& event, const std::string& timestamp);

 private:
  log::Level minimum_;
};

}  // namespace zor::tools
