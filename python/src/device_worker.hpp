#pragma once
// DeviceWorker: the thread a runtime's device work runs on. Runtime::open
// blocks every signal of its thread for good, so the work must not run on the
// interpreter's threads, whose main thread takes Ctrl-C. Tasks run one at a
// time, in the order submitted; the thread takes no signals from its start.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zor::python {

class DeviceWorker {
 public:
  // A submitted task: done once it has run.
  class Job {
   public:
    // Whether the task has run by the end of `timeout`.
    bool wait_for(std::chrono::milliseconds timeout);
    void wait();

   private:
    friend class DeviceWorker;
    void finish();

    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
  };

  DeviceWorker();
  // Runs what is still queued, then ends the thread.
  ~DeviceWorker();
  DeviceWorker(const DeviceWorker&) = delete;
  DeviceWorker& operator=(const DeviceWorker&) = delete;

  // Queues `task`; it must not throw.
  std::shared_ptr<Job> submit(std::function<void()> task);

 private:
  struct Queued {
    std::function<void()> task;
    std::shared_ptr<Job> job;
  };
  void loop();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zor::python
