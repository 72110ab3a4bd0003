#pragma once
// RunTrace: what `zor run` did, as a Chrome trace-event document (it opens in
// Perfetto and chrome://tracing). Spans come from the command's own steps and
// from the device's steps (open, initialisation, replay, load, each batch,
// each wait, session start, each call and its phases); an instant event marks
// every register access and kernel request seen by a TracingPlatform. Steps
// may arrive from one thread at a time; the recorder locks for safety.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zor/driver/steps.hpp"
#include "zor/driver/tracing_platform.hpp"

namespace zor::tools {

class RunTrace final : public driver::StepObserver {
 public:
  RunTrace();

  // A span of the command's own, closed by end_step.
  void begin_step(const std::string& name);
  void end_step(const std::string& name);

  void on_step(const driver::Step& step) override;
  void observe(const driver::PlatformCall& call);

  // The document, with every span still open closed at the time of the call.
  nlohmann::json document();

 private:
  double now_us() const;
  void begin(const std::string& name, const std::string& category, nlohmann::json args = nlohmann::json::object());
  // Ends spans from the innermost outwards down to and including the innermost
  // one called `name`; nothing if no such span is open.
  void end(const std::string& name);
  bool is_open(const std::string& name) const;
  void instant(const std::string& name, const std::string& category, nlohmann::json args);

  std::mutex mutex_;
  std::chrono::steady_clock::time_point zero_;
  nlohmann::json events_ = nlohmann::json::array();
  std::vector<std::string> open_;  // open spans, outermost first
};

}  // namespace zor::tools
