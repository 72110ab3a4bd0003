#include "run_progress.hpp"

#include <fmt/format.h>

namespace zor::tools {

namespace {

std::uint64_t number(const log::Event& event, std::string_view name) {
  for (const log::Field& field : event.fields) {
    if (field.name == name) {
      if (const auto* value = std::get_if<std::uint64_t>(&field.value)) return *value;
    }
  }
  return 0;
}

std::string bar(std::uint64_t done, std::uint64_t total) {
  constexpr std::uint64_t WIDTH = 24;
  const std::uint64_t filled = total == 0 ? 0 : std::min(WIDTH, done * WIDTH / total);
  return "[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "]";
}

}  // namespace

std::string human_bytes(double bytes) {
  if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024);
  return fmt::format("{:.1f} MiB", bytes / (1024 * 1024));
}

void RunProgress::record(const log::Event& event) {
  std::lock_guard lock(mutex_);
  const std::string_view message = event.message;
  if (message == "loading application") {
    tiles_ = number(event, "tile_count");
    batches_total_ = tiles_ / 64;
    load_started_ = std::chrono::steady_clock::now();
    label_ = "load";
    draw(true);
  } else if (message == "submitting application tile batch") {
    transport_bytes_ += number(event, "transport_bytes");
  } else if (message == "observed HSP mark" && !in_call_ && label_ == "load") {
    if (batches_done_ < batches_total_) ++batches_done_;
    draw(batches_done_ == batches_total_);
  } else if (message == "application loaded and initial synchronization completed") {
    draw(true);
    label_.clear();
    end_line();
  } else if (message == "invoking host exchange call" || message == "invoking streaming host exchange call") {
    in_call_ = true;
    acknowledge_waits_ = 0;
    phases_total_ = number(event, "phases");
    for (const log::Field& field : event.fields) {
      if (field.name == "call") label_ = "call " + std::get<std::string>(field.value);
    }
    draw(true);
  } else if (message == "observed HSP mark" && in_call_) {
    ++acknowledge_waits_;
    draw(acknowledge_waits_ / 2 == phases_total_);
  } else if (message == "host exchange call completed") {
    draw(true);
    in_call_ = false;
    label_.clear();
    end_line();
  }
}

void RunProgress::draw(bool force) {
  if (terminal_ == nullptr || label_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  std::string line;
  if (in_call_) {
    const std::uint64_t phases = std::min(acknowledge_waits_ / 2, phases_total_);
    line = fmt::format("{:<12} {} {}/{} phases", label_, bar(phases, phases_total_), phases, phases_total_);
  } else {
    const double seconds = std::chrono::duration<double>(now - load_started_).count();
    const double rate = seconds > 0 ? static_cast<double>(transport_bytes_) / seconds : 0;
    line = fmt::format("{:<12} {} {}/{} batches, {}, {}/s", label_, bar(batches_done_, batches_total_), batches_done_,
                       batches_total_, human_bytes(static_cast<double>(transport_bytes_)), human_bytes(rate));
  }
  fmt::print(terminal_, "\r{}\x1b[K", line);
  std::fflush(terminal_);
  line_open_ = true;
}

void RunProgress::finish() {
  std::lock_guard lock(mutex_);
  end_line();
}

void RunProgress::end_line() {
  if (terminal_ != nullptr && line_open_) {
    std::fputc('\n', terminal_);
    line_open_ = false;
  }
}

}  // namespace zor::tools
