#pragma once
// RunProgress: follows the device's steps during `zor run`: it counts what
// the summary reports (tiles, batches, bytes handed to the device) and, when
// asked to, draws a progress line on standard error for the load (batches,
// bytes, rate) and for each call (phases). Meant for a terminal only: alone,
// as one line redrawn in place; beside other devices, as its row of a
// ProgressBoard.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "progress_board.hpp"
#include "zor/driver/steps.hpp"

namespace zor::tools {

class RunProgress final : public driver::StepObserver {
 public:
  // `terminal`: where to draw, or nullptr to only count.
  explicit RunProgress(std::FILE* terminal) : terminal_(terminal) {}
  // Draws on row `row` of `board`, which must outlive it.
  RunProgress(ProgressBoard& board, std::size_t row) : terminal_(nullptr), board_(&board), row_(row) {}

  void on_step(const driver::Step& step) override;
  // Ends a line left open by the bar.
  void finish();

  std::uint64_t tiles() const { return tiles_; }
  std::uint64_t batches() const { return batches_done_; }
  std::uint64_t transport_bytes() const { return transport_bytes_; }

 private:
  void draw(bool force);
  void end_line();

  std::FILE* terminal_;
  ProgressBoard* board_ = nullptr;
  std::size_t row_ = 0;
  std::mutex mutex_;
  std::string label_;
  std::uint64_t tiles_ = 0;
  std::uint64_t batches_total_ = 0;
  std::uint64_t batches_done_ = 0;
  std::uint64_t transport_bytes_ = 0;
  std::uint64_t phases_total_ = 0;
  std::uint64_t phases_done_ = 0;
  bool in_call_ = false;
  bool line_open_ = false;
  std::chrono::steady_clock::time_point load_started_{};
  std::chrono::steady_clock::time_point last_draw_{};
};

// "12.3 MiB", "512 B".
std::string human_bytes(double bytes);

}  // namespace zor::tools
