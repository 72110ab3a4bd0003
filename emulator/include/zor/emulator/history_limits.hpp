#pragma once
// HistoryLimits: how much of what it saw the emulated device keeps, so that a
// long run holds a bounded amount however many calls it makes. The defaults
// keep everything of any ordinary test or short run; a test that looks further
// back raises them (Emulator::set_history_limits), and each record counts what
// it let go.

#include <cstddef>

namespace zor::emulator {

struct HistoryLimits {
  // The latest host accesses of the access log (and their time stamps behind a node).
  std::size_t accesses = 500'000;
  // The latest records of each kind: calls, marks, start commands, mailbox requests.
  std::size_t records = 4'096;
  // The latest notes.
  std::size_t notes = 1'000;
  // The first violations; the later ones are only counted.
  std::size_t violations = 1'000;
};

}  // namespace zor::emulator
