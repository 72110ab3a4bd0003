#include "run_trace.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "zor/driver/error.hpp"
#include "zor/driver/registers.hpp"

namespace zor::tools {

namespace {

using driver::hex_address;

nlohmann::json fields_of(const log::Event& event) {
  nlohmann::json args = nlohmann::json::object();
  for (const log::Field& field : event.fields) {
    std::visit([&](const auto& value) { args[std::string(field.name)] = value; }, field.value);
  }
  return args;
}

std::uint64_t number(const log::Event& event, std::string_view name) {
  for (const log::Field& field : event.fields) {
    if (field.name == name) {
      if (const auto* value = std::get_if<std::uint64_t>(&field.value)) return *value;
    }
  }
  return 0;
}

std::string text(const log::Event& event, std::string_view name) {
  for (const log::Field& field : event.fields) {
    if (field.name == name) {
      if (const auto* value = std::get_if<std::string>(&field.value)) return *value;
    }
  }
  return {};
}

}  // namespace

RunTrace::RunTrace() : zero_(std::chrono::steady_clock::now()) {}

double RunTrace::now_us() const {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - zero_).count();
}

void RunTrace::begin(const std::string& name, const std::string& category, nlohmann::json args) {
  events_.push_back({{"name", name}, {"cat", category}, {"ph", "B"}, {"ts", now_us()}, {"pid", ::getpid()}, {"tid", 1},
                     {"args", std::move(args)}});
  open_.push_back(name);
}

bool RunTrace::is_open(const std::string& name) const {
  for (const auto& open : open_) {
    if (open == name) return true;
  }
  return false;
}

void RunTrace::end(const std::string& name) {
  if (!is_open(name)) return;
  const double at = now_us();
  while (!open_.empty()) {
    const std::string closing = open_.back();
    open_.pop_back();
    events_.push_back({{"name", closing}, {"ph", "E"}, {"ts", at}, {"pid", ::getpid()}, {"tid", 1}});
    if (closing == name) break;
  }
}

void RunTrace::instant(const std::string& name, const std::string& category, nlohmann::json args) {
  events_.push_back({{"name", name}, {"cat", category}, {"ph", "i"}, {"s", "t"}, {"ts", now_us()},
                     {"pid", ::getpid()}, {"tid", 1}, {"args", std::move(args)}});
}

void RunTrace::begin_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  begin(name, "step");
}

void RunTrace::end_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  end(name);
}

void RunTrace::record(const log::Event& event) {
  std::lock_guard lock(mutex_);
  const std::string_view message = event.message;
  if (message == "opening ZOR device") {
    begin("open", "device", fields_of(event));
  } else if (message == "ZOR device attached") {
    end("open");
  } else if (message == "initializing ZOR device") {
    begin("initialisation", "device");
  } else if (message == "ZOR device initialized") {
    end("initialisation");
  } else if (message == "replaying device configuration") {
    begin("replay", "device", fields_of(event));
  } else if (message == "discarded captured HSP protocol writes") {
    end("replay");
  } else if (message == "loading application") {
    begin("loader", "load", fields_of(event));
  } else if (message == "installing secondary bootloader") {
    begin("install secondary loader", "load", fields_of(event));
  } else if (message == "submitting application tile batch") {
    end("install secondary loader");
    begin(fmt::format("batch {}", number(event, "batch")), "load", fields_of(event));
  } else if (message == "application loaded and initial synchronization completed") {
    end("loader");
  } else if (message == "starting host exchange session") {
    begin("handshake", "session", fields_of(event));
  } else if (message == "host exchange session started") {
    end("handshake");
  } else if (message == "invoking host exchange call" || message == "invoking streaming host exchange call") {
    begin(fmt::format("invoke {}", text(event, "call")), "call", fields_of(event));
    in_call_ = true;
    call_waits_ = 0;
    phases_ = number(event, "phases");
  } else if (message == "host exchange call completed") {
    end(fmt::format("invoke {}", text(event, "call")));
    in_call_ = false;
  } else if (message == "waiting for HSP mark") {
    const bool acknowledge = text(event, "register") == hex_address(driver::reg::hsp::ACKNOWLEDGE.offset());
    if (in_call_ && acknowledge && call_waits_ % 2 == 0 && call_waits_ / 2 < phases_) {
      begin(fmt::format("phase {}", call_waits_ / 2), "call");
    }
    begin("wait", "wait", fields_of(event));
  } else if (message == "observed HSP mark") {
    end("wait");
    const bool acknowledge = text(event, "register") == hex_address(driver::reg::hsp::ACKNOWLEDGE.offset());
    if (in_call_ && acknowledge) {
      if (call_waits_ % 2 == 1) end(fmt::format("phase {}", call_waits_ / 2));
      ++call_waits_;
    }
    for (const auto& open : open_) {
      // A batch ends when the device has taken it.
      if (open.starts_with("batch ")) {
        end(std::string(open));
        break;
      }
    }
  }
}

void RunTrace::observe(const driver::PlatformCall& call) {
  std::lock_guard lock(mutex_);
  using Kind = driver::PlatformCall::Kind;
  switch (call.kind) {
    case Kind::Load:
    case Kind::Store: {
      const std::string name = driver::register_name(call.offset);
      instant(fmt::format("{} {}", call.kind == Kind::Load ? "read" : "write", name), "register",
              {{"register", name}, {"offset", hex_address(call.offset)}, {"value", hex_address(call.value)}});
      break;
    }
    case Kind::Request:
      instant(driver::request_name(call.request), "request",
              {{"request", driver::request_name(call.request)}, {"code", hex_address(call.request)},
               {"argument", hex_address(call.argument)}, {"result", call.result}});
      break;
    case Kind::Open: instant("open node", "request", {{"result", call.result}}); break;
    case Kind::Close: instant("close node", "request", {{"result", call.result}}); break;
    case Kind::MapConfig: instant("map configuration space", "request", {{"result", call.result}}); break;
    case Kind::UnmapConfig: instant("unmap configuration space", "request", {{"result", call.result}}); break;
  }
}

nlohmann::json RunTrace::document() {
  std::lock_guard lock(mutex_);
  if (!open_.empty()) end(open_.front());
  return {{"traceEvents", events_}, {"displayTimeUnit", "ms"}};
}

}  // namespace zor::tools
