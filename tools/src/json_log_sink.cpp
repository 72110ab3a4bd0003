/*
 * Turns a log event into one line of JSON on standard error. An event below the minimum level is
 * dropped before the clock is read; otherwise it is stamped, formatted by line() and written
 * together with its newline in a single call.
 */
#include "json_log_sink.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zor::tools {

namespace {
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  // The remainder is the part below a second, and the format pads it to six digits: 42
  // microseconds print as .000042.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros);
}
}  // namespace

std::string JsonLogSink::line(const log::Event& event, const std::string& timestamp) {
  nlohmann::json fields = nlohmann::json::object();
  for (const log::Field& field : event.fields) {
    // A repeated field name overwrites the earlier value.
    std::visit([&](const auto& value) { fields[std::string(field.name)] = value; }, field.value);
  }
  const nlohmann::json object = {{"timestamp", timestamp},
                                 {"level", std::string(log::level_name(event.level))},
                                 {"target", std::string(event.target)},
                                 {"message", std::string(event.message)},
                                 {"fields", fields}};
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw in the middle of
  // logging.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonLogSink::record(const log::Event& event) {
  if (event.level < minimum_) return;
  const std::string text = line(event, utc_now()) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace zor::tools
