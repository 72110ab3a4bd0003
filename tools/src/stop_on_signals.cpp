/*
 * Takes SIGINT and SIGTERM synchronously with sigtimedwait instead of through handlers, so the
 * callbacks run as ordinary code on the calling thread. Both the scoped holder and the run
 * function block the pair first and put the saved mask back last. In between, the run function
 * polls for signals until an atomic flag says that the work has returned.
 */
#include "stop_on_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace zor::tools {

namespace {

sigset_t stop_signals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  return stopping;
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t stopping = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stopping, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

// The zero timeout makes this a poll: with nothing pending sigtimedwait gives -1, which becomes 0.
int StopSignalsHeld::take_pending() const {
  const sigset_t stopping = stop_signals();
  const timespec none{0, 0};
  const int signal = sigtimedwait(&stopping, nullptr, &none);
  return signal > 0 ? signal : 0;
}

int run_stopping_on_signals(const std::function<void()>& work, const std::function<void(int signal)>& on_signal,
                            const std::function<void()>& before_quit) {
  const sigset_t stopping = stop_signals();
  sigset_t previous;
  // Blocked before the worker starts, so that it inherits the mask and only this thread takes them.
  pthread_sigmask(SIG_BLOCK, &stopping, &previous);

  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true, std::memory_order_release);
  });

  int taken = 0;
  // A second signal does not return from here: SIGINT (2) gives status 130, and _exit runs no
  // destructors while the worker may still be busy.
  auto take = [&](int signal) {
    if (taken != 0) {
      if (before_quit) before_quit();
      ::_exit(128 + signal);
    }
    taken = signal;
    on_signal(signal);
  };
  // 20 ms bounds how long the end of the work can go unnoticed; a signal ends the wait early.
  const timespec tick{0, 20'000'000};
  while (!done.load(std::memory_order_acquire)) {
    const int signal = sigtimedwait(&stopping, nullptr, &tick);
    if (signal > 0) take(signal);
  }
  worker.join();
  // A signal that came as the work ended still counts.
  const timespec none{0, 0};
  // Taken even after an earlier signal, but then dropped rather than counted as a second.
  if (const int late = sigtimedwait(&stopping, nullptr, &none); late > 0 && taken == 0) take(late);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return taken;
}

}  // namespace zor::tools
