#pragma once
// Device work that Ctrl-C can stop. The work runs on a worker thread (whose
// signals Runtime::open blocks); the calling thread takes SIGINT and SIGTERM.
// The first signal calls `stop`, after which the work is expected to wind down
// through its clean-up; a second signal ends the process at once, with exit
// status 128 + its number, after `before_quit` (if given) has saved what it can,
// such as ending a file that would otherwise be left half-written.

#include <functional>

namespace zor::tools {

// Runs `work` to its end and returns the first signal taken meanwhile, or 0.
// `on_signal` is called, on the calling thread, with each first signal.
// `before_quit` is called on the calling thread too, while the work still runs.
int run_stopping_on_signals(const std::function<void()>& work, const std::function<void(int signal)>& on_signal,
                            const std::function<void()>& before_quit = {});

}  // namespace zor::tools
