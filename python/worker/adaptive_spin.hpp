#pragma once
// AdaptiveSpin: how long one side of a hand-off spins for the other before it
// sleeps, learnt from the spins before. A spin that saw its answer lets the
// next one spin twice as long (at least SHORTEST, at most LONGEST); one that
// did not halves it, down to a single look once under SHORTEST; and one spin
// in PROBE_EVERY takes the longest anyway, to find out whether spinning pays
// again. On a quiet machine the other thread answers
// within the spin, which then costs no system call; on one whose cores are all
// taken the other thread is often not running, and spinning would only keep it
// from the core, so the spins shrink. Shared by the threads on one side.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zor::python {

class AdaptiveSpin {
 public:
  static constexpr std::chrono::nanoseconds LONGEST = std::chrono::microseconds(30);
  static constexpr std::chrono::nanoseconds SHORTEST = std::chrono::microseconds(1);
  static constexpr std::uint32_t PROBE_EVERY = 64;

  // Whether `ready` came true within this spin. The clock is read every few
  // turns only: it costs more than a turn.
  template <typename Ready>
  bool spin_until(const Ready& ready) {
    // An answer there at the first look says nothing about spinning.
    if (ready()) return true;
    const bool probe = turns_.fetch_add(1, std::memory_order_relaxed) % PROBE_EVERY == 0;
    const std::int64_t budget = probe ? LONGEST.count() : budget_.load(std::memory_order_relaxed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget);
    bool answered = false;
    for (;;) {
      for (int turn = 0; turn < 16 && !answered; ++turn) {
        relax();
        answered = ready();
      }
      if (answered || std::chrono::steady_clock::now() >= end) break;
    }
    const std::int64_t next = answered ? std::clamp(budget * 2, SHORTEST.count(), LONGEST.count())
                                       : (budget < SHORTEST.count() ? 0 : budget / 2);
    budget_.store(next, std::memory_order_relaxed);
    return answered;
  }

 private:
  // Tells the core this thread is spinning (a hint, not a system call).
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<std::int64_t> budget_{LONGEST.count()};
  std::atomic<std::uint32_t> turns_{1};
};

}  // namespace zor::python
