#pragma once
// Emits library events by hand, as the driver would, for the tools' sinks.

#include <initializer_list>
#include <string_view>

#include "zor/log/log.hpp"

namespace zor::tools::testing {

inline void emit(log::Sink& sink, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  sink.record(log::Event{log::Level::Info, "zor_driver", message, {fields.begin(), fields.size()}});
}

}  // namespace zor::tools::testing
