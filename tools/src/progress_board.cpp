#include "progress_board.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zor::tools {

ProgressBoard::ProgressBoard(std::FILE* terminal, std::vector<std::string> names)
    : terminal_(terminal), names_(std::move(names)), lines_(names_.size()) {
  for (const std::string& name : names_) name_width_ = std::max(name_width_, name.size());
}

void ProgressBoard::show(std::size_t row, std::string line) {
  std::lock_guard lock(mutex_);
  if (row >= lines_.size()) return;
  lines_[row] = std::move(line);
  // Each row ends its line, so the cursor rests below the board: back to the
  // first row's start, then every row again, each cleared to its end.
  std::string drawn = drawn_ ? fmt::format("\x1b[{}F", lines_.size()) : std::string();
  for (std::size_t at = 0; at < lines_.size(); ++at) {
    drawn += fmt::format("{:<{}} {}\x1b[K\n", names_[at], name_width_, lines_[at]);
  }
  std::fputs(drawn.c_str(), terminal_);
  std::fflush(terminal_);
  drawn_ = true;
}

}  // namespace zor::tools
