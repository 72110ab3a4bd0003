/*
 * Counts what the driver's steps report and, given a terminal or a board, draws it as one progress
 * line. A load sets the totals and the start time, batches advance it and its end closes the line;
 * a call then uses the same line for its phases. The label doubles as the switch: while it is
 * empty, nothing is drawn. Steps and the final finish take the mutex, and the drawing helpers rely
 * on it being held.
 */
#include "run_progress.hpp"

#include <fmt/format.h>

#include "zor/base/error_shape.hpp"

namespace zor::tools {

namespace {

// Integer division rounds down, so 3 of 8 gives 3 * 24 / 8 = 9 marks and 15 dots. The cap keeps
// WIDTH - filled from wrapping when done exceeds total, and a zero total gives an empty bar.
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

void RunProgress::on_step(const driver::Step& step) {
  namespace steps = driver::steps;
  std::lock_guard lock(mutex_);
  std::visit(Overloaded{
                 [&](const steps::LoadBegun& load) {
                   tiles_ = load.tile_count;
                   batches_total_ = load.batches;
                   load_started_ = std::chrono::steady_clock::now();
                   label_ = "load";
                   draw(true);
                 },
                 [&](const steps::BatchSubmitted& batch) { transport_bytes_ += batch.transport_bytes; },
                 [&](const steps::BatchTaken&) {
                   // Capped at the announced total, so the line cannot read 5/4 batches.
                   if (batches_done_ < batches_total_) ++batches_done_;
                   draw(batches_done_ == batches_total_);
                 },
                 [&](const steps::LoadDone&) {
                   // Drawn before the label is cleared, because draw does nothing without one.
                   draw(true);
                   label_.clear();
                   end_line();
                 },
                 [&](const steps::CallBegun& call) {
                   in_call_ = true;
                   phases_done_ = 0;
                   phases_total_ = call.phases;
                   label_ = fmt::format("call {}", call.call);
                   draw(true);
                 },
                 [&](const steps::PhaseHandedBack& phase) {
                   // Phase 0 handed back means one phase done.
                   phases_done_ = phase.phase + std::uint64_t{1};
                   draw(phases_done_ == phases_total_);
                 },
                 [&](const steps::CallCompleted&) {
                   draw(true);
                   in_call_ = false;
                   label_.clear();
                   end_line();
                 },
                 [](const auto&) {},
             },
             step);
}

void RunProgress::draw(bool force) {
  if ((terminal_ == nullptr && board_ == nullptr) || label_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // Unforced draws come at least 100 ms apart; first and last states are forced so that they are
  // not skipped.
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  std::string line;
  if (in_call_) {
    const std::uint64_t phases = std::min(phases_done_, phases_total_);
    line = fmt::format("{:<12} {} {}/{} phases", label_, bar(phases, phases_total_), phases, phases_total_);
  } else {
    const double seconds = std::chrono::duration<double>(now - load_started_).count();
    // The average since the load began, not a recent speed.
    const double rate = seconds > 0 ? static_cast<double>(transport_bytes_) / seconds : 0;
    line = fmt::format("{:<12} {} {}/{} batches, {}, {}/s", label_, bar(batches_done_, batches_total_), batches_done_,
                       batches_total_, human_bytes(static_cast<double>(transport_bytes_)), human_bytes(rate));
  }
  if (board_ != nullptr) return board_->show(row_, std::move(line));
  // Returns to the line's start, then erases what a longer earlier line left behind.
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
