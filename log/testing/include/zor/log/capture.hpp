#pragma once
// Test helper: captures every event while alive, so tests can assert on level,
// target, message and fields. Installs itself on construction and puts the
// previous sink back on destruction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zor/log/log.hpp"

namespace zor::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::variant<std::uint64_t, std::string>>> fields;

  // The named field's value, if present and of that kind.
  std::optional<std::uint64_t> number(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  bool has(std::string_view name) const;
};

class CapturingSink final : public Sink {
 public:
  CapturingSink();
  ~CapturingSink() override;
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  void record(const Event& event) override;

  const std::vector<CapturedEvent>& events() const { return events_; }
  // Messages of the captured events, in order; handy for sequence assertions.
  std::vector<std::string> messages() const;
  // The captured events with this message.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear() { events_.clear(); }

 private:
  Sink* previous_;
  std::vector<CapturedEvent> events_;
};

}  // namespace zor::log
