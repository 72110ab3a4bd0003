/*
 * Hands events from the emitting macro to the installed sink and renders them as text. The Event
 * that dispatch builds only borrows its arguments, so a sink that keeps one must copy it.
 */
#include "zor/log/log.hpp"

#include <fmt/format.h>

namespace zor::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
  }
  return "?";
}

// A single atomic exchange, so no other install can slip in between reading the old sink and
// replacing it.
Sink* install_sink(Sink* sink) { return detail::installed.exchange(sink, std::memory_order_acq_rel); }

void detail::dispatch(Sink& sink, Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields) {
  sink.record(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

std::string format_event(const Event& event) {
  std::string line(event.message);
  for (const Field& field : event.fields) {
    if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
      fmt::format_to(std::back_inserter(line), " {}={}", field.name, *number);
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", field.name, std::get<std::string>(field.value));
    }
  }
  return line;
}

}  // namespace zor::log
