#pragma once
// Device work that Ctrl-C can stop. The work runs on a worker thread (whose
// signals Runtime::open blocks); the calling thread takes SIGINT and SIGTERM.
// The first signal calls `stop`, after which the work is expected to wind down
// through its clean-up; a second signal ends the process at once, with exit
// status 128 + its number, after `before_quit` (if given) has saved what it can,
// such as ending a file that would otherwise be left half-written.

#include <signal.h>

#include <functional>

namespace zor::tools {

// SIGINT and SIGTERM held blocked on the calling thread from construction to
// destruction, which restores the mask it found. Made before a command creates
// anything, so that every thread it starts inherits the mask and no signal
// ends the process by its default action while a file or a device is half
// done; a signal still pending at destruction then takes its default action.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

  // The first of SIGINT and SIGTERM that came meanwhile, taken; 0 if none.
  int take_pending() const;

 private:
  sigset_t previous_;
};

// Runs `work` to its end and returns the first signal taken meanwhile, or 0.
// `on_signal` is called, on the calling thread, with each first signal.
// `before_quit` is called on the calling thread too, while the work still runs.
int run_stopping_on_signals(const std::function<void()>& work, const std::function<void(int signal)>& on_signal,
                            const std::function<void()>& before_quit = {});

}  // namespace zor::tools
