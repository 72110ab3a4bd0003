#pragma once
// DeviceWorker: the thread a runtime's device work runs on. Runtime::open
// blocks every signal of its thread for good, so the work must not run on the
// interpreter's threads, whose main thread takes Ctrl-C. Jobs run one at a
// time, in the order submitted; the thread takes no signals from its start.
//
// A hand-off costs no system call while the two threads keep up with each
// other: the worker spins after each job for the next one, and a thread
// waiting for its job spins before it sleeps, each for up to 30 us (longer
// than a small call and the gap between two, short beside a sleep's wake) and
// less while spinning does not pay (AdaptiveSpin). Only a thread that found
// nothing in its spin sleeps, and only a sleeper is woken.
// A job lives with the thread that submits it, so handing one over allocates
// nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "adaptive_spin.hpp"
#include "function_ref.hpp"

namespace zor::python {

class DeviceWorker {
 public:
  // A task and whether it has run. Submitted once; it must outlive its run,
  // so its submitter waits for it before letting it go.
  class Job {
   public:
    // The task must not throw; `task` must outlive the job.
    explicit Job(FunctionRef<void()> task) : task_(task) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool done() const { return done_.load(std::memory_order_acquire); }

   private:
    friend class DeviceWorker;
    FunctionRef<void()> task_;
    Job* next_ = nullptr;  // in the worker's queue
    std::atomic<bool> done_{false};
  };

  DeviceWorker();
  // Runs what is still queued, then ends the thread.
  ~DeviceWorker();
  DeviceWorker(const DeviceWorker&) = delete;
  DeviceWorker& operator=(const DeviceWorker&) = delete;

  // Queues `job` behind those already queued.
  void submit(Job& job);
  // Whether `job` has run by the end of `timeout`.
  bool wait_for(const Job& job, std::chrono::milliseconds timeout);
  void wait(const Job& job);
  // Runs `task` on the worker and waits for it.
  void run(FunctionRef<void()> task);

 private:
  void loop();
  // The next job, or null once stopping with nothing queued.
  Job* take();
  void finish(Job& job);

  // The queue, guarded by queue_mutex_; `queued_` mirrors whether it holds
  // anything, for the worker's spin.
  std::mutex queue_mutex_;
  std::condition_variable work_arrived_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  bool worker_sleeping_ = false;
  bool stopping_ = false;
  std::atomic<bool> queued_{false};

  // How long the waiters and the worker spin.
  AdaptiveSpin waiter_spin_;
  AdaptiveSpin worker_spin_;

  // Threads asleep in wait_for, and where they sleep.
  std::mutex finished_mutex_;
  std::condition_variable finished_;
  std::atomic<std::uint32_t> sleepers_{0};

  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace zor::python
