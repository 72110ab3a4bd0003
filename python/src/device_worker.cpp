#include "device_worker.hpp"

#include <signal.h>

#include <utility>

namespace zor::python {

bool DeviceWorker::Job::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, timeout, [&] { return done_; });
}

void DeviceWorker::Job::wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return done_; });
}

void DeviceWorker::Job::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_all();
}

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
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

std::shared_ptr<DeviceWorker::Job> DeviceWorker::submit(std::function<void()> task) {
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(task), job});
  }
  queued_.notify_one();
  return job;
}

void DeviceWorker::loop() {
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next.task();
    next.job->finish();
  }
}

}  // namespace zor::python
