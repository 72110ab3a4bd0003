/*
 * Filters by the declared order of Level, then prints each remaining event as one line.
 */
#include "zor/log/stderr_sink.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace zor::log {

void StderrSink::record(const Event& event) {
  if (event.level < minimum_) return;
  fmt::print(stderr, "{:5} {}: {}\n", level_name(event.level), event.target, format_event(event));
}

}  // namespace zor::log
