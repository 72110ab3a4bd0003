#include "device_worker.hpp"

#include <signal.h>

namespace zor::python {

DeviceWorker::DeviceWorker() {
  // The new thread inherits the mask in force while it is created: blocking
  // everything around the creation keeps a signal from ever landing on it,
  // while the creating thread's own mask is put back as it was.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this] { loop(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

DeviceWorker::~DeviceWorker() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  work_arrived_.notify_one();
  thread_.join();
}

void DeviceWorker::submit(Job& job) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    job.next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = &job;
    } else {
      head_ = &job;
    }
    tail_ = &job;
    queued_.store(true, std::memory_order_release);
    wake = worker_sleeping_;
  }
  if (wake) work_arrived_.notify_one();
}

bool DeviceWorker::wait_for(const Job& job, std::chrono::milliseconds timeout) {
  if (waiter_spin_.spin_until([&] { return job.done(); })) return true;
  std::unique_lock lock(finished_mutex_);
  // Counted before the last look at the job, and the worker looks at the
  // count after marking a job done (both in one total order): either this
  // thread sees the job done or the worker sees it asleep and wakes it.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const bool done = finished_.wait_for(lock, timeout, [&] { return job.done_.load(std::memory_order_seq_cst); });
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return done;
}

void DeviceWorker::wait(const Job& job) {
  while (!wait_for(job, std::chrono::milliseconds(50))) {
  }
}

void DeviceWorker::run(FunctionRef<void()> task) {
  Job job(task);
  submit(job);
  wait(job);
}

void DeviceWorker::loop() {
  while (Job* job = take()) {
    job->task_();
    finish(*job);
  }
}

DeviceWorker::Job* DeviceWorker::take() {
  worker_spin_.spin_until([&] { return queued_.load(std::memory_order_acquire); });
  std::unique_lock lock(queue_mutex_);
  worker_sleeping_ = true;
  work_arrived_.wait(lock, [&] { return head_ != nullptr || stopping_; });
  worker_sleeping_ = false;
  Job* job = head_;
  if (job == nullptr) return nullptr;
  head_ = job->next_;
  if (head_ == nullptr) {
    tail_ = nullptr;
    queued_.store(false, std::memory_order_relaxed);
  }
  return job;
}

void DeviceWorker::finish(Job& job) {
  // The job's last use here: its submitter may let it go as soon as it sees it done.
  job.done_.store(true, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  // Taken and let go so that a sleeper between its last look and its sleep
  // has gone to sleep before the wake.
  { std::lock_guard lock(finished_mutex_); }
  finished_.notify_all();
}

}  // namespace zor::python
