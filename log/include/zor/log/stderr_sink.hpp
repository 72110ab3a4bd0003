#pragma once
// A sink that prints events at or above a level to standard error, one line each:
// `LEVEL target: message key=value ...`.

#include "zor/log/log.hpp"

namespace zor::log {

class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level minimum = Level::Info) : minimum_(minimum) {}
  void record(const Event& event) override;

 private:
  Level minimum_;
};

}  // namespace zor::log
