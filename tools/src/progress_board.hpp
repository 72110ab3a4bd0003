#pragma once
// ProgressBoard: the progress lines of several devices on one terminal, one
// line each, labelled with the device's name and redrawn together in place
// whenever one of them changes, so that concurrent bars never interleave.

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace zor::tools {

class ProgressBoard {
 public:
  // One row per name, in this order; `terminal` must outlive the board.
  ProgressBoard(std::FILE* terminal, std::vector<std::string> names);

  // Row `row` now reads `line`; may be called from any thread.
  void show(std::size_t row, std::string line);

 private:
  std::FILE* terminal_;
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::string> lines_;
  std::size_t name_width_ = 0;
  bool drawn_ = false;
};

}  // namespace zor::tools
