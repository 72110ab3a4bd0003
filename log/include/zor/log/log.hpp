#pragma once
// Structured, levelled events emitted by the ZOR libraries.
//
// The libraries only emit; the embedding program decides where events go by
// installing one process-wide Sink. With no sink installed an event costs one
// atomic load and none of its fields are evaluated (see ZOR_EVENT).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zor::log {

// Warn marks what the stack could not clean up and had to leave in place.
enum class Level { Trace, Debug, Info, Warn };

std::string_view level_name(Level level);

// A named field: an unsigned integer or a text.
struct Field {
  std::string_view name;
  std::variant<std::uint64_t, std::string> value;

  Field(std::string_view field_name, std::uint64_t number) : name(field_name), value(number) {}
  Field(std::string_view field_name, std::string text) : name(field_name), value(std::move(text)) {}
  Field(std::string_view field_name, std::string_view text) : name(field_name), value(std::string(text)) {}
  Field(std::string_view field_name, const char* text) : name(field_name), value(std::string(text)) {}
};

// One event as handed to a sink; it references the emitter's storage and lives
// only for the duration of Sink::record.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Receives every event emitted while installed. Called on the emitting thread:
// with several devices at work, from several threads at once, so a sink must
// take that (StderrSink writes each line with one call, never interleaved).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void record(const Event& event) = 0;
};

// Installs `sink` process-wide (nullptr removes it) and returns the previous one.
// The caller keeps the sink alive while it is installed.
Sink* install_sink(Sink* sink);

namespace detail {
inline std::atomic<Sink*> installed{nullptr};
void dispatch(Sink& sink, Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);
}  // namespace detail

inline Sink* installed_sink() { return detail::installed.load(std::memory_order_acquire); }

// Renders `message key=value ...`, the form the stderr sink and the tools print.
std::string format_event(const Event& event);

}  // namespace zor::log

// Emits an event. The field expressions are evaluated only when a sink is installed:
//   ZOR_EVENT(Level::Info, "zor_driver", "opening ZOR device", {"path", path});
#define ZOR_EVENT(level, target, message, ...)                                                     \
  do {                                                                                             \
    if (::zor::log::Sink* zor_event_sink_ = ::zor::log::installed_sink()) {                        \
      ::zor::log::detail::dispatch(*zor_event_sink_, (level), (target), (message), {__VA_ARGS__}); \
    }                                                                                              \
  } while (false)
