/*
 * Keeps deep copies of emitted events, so tests can query them after the emitting statement and
 * its temporaries are gone. The constructor swaps the sink in and remembers the one it displaced,
 * which the destructor puts back. Nested captures must therefore end in reverse order of creation.
 */
#include "zor/log/capture.hpp"

namespace zor::log {

namespace {
template <typename T>
std::optional<T> field_of(const CapturedEvent& event, std::string_view name) {
  for (const auto& [field_name, value] : event.fields) {
    if (field_name == name) {
      // The first field with the name decides: a text field asked for as a number gives nullopt,
      // and a later field of the same name is not tried.
      if (const T* typed = std::get_if<T>(&value)) return *typed;
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::uint64_t> CapturedEvent::number(std::string_view name) const {
  return field_of<std::uint64_t>(*this, name);
}

std::optional<std::string> CapturedEvent::text(std::string_view name) const {
  return field_of<std::string>(*this, name);
}

bool CapturedEvent::has(std::string_view name) const {
  for (const auto& field : fields) {
    if (field.first == name) return true;
  }
  return false;
}

CapturingSink::CapturingSink() : previous_(install_sink(this)) {}

CapturingSink::~CapturingSink() { install_sink(previous_); }

void CapturingSink::record(const Event& event) {
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  for (const Field& field : event.fields) captured.fields.emplace_back(std::string(field.name), field.value);
  events_.push_back(std::move(captured));
}

std::vector<std::string> CapturingSink::messages() const {
  std::vector<std::string> result;
  for (const auto& event : events_) result.push_back(event.message);
  return result;
}

std::vector<CapturedEvent> CapturingSink::with_message(std::string_view message) const {
  std::vector<CapturedEvent> result;
  for (const auto& event : events_) {
    // Matches the whole message exactly; the events are copied, so the result outlives clear().
    if (event.message == message) result.push_back(event);
  }
  return result;
}

}  // namespace zor::log
