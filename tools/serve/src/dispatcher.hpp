#pragma once
// Dispatcher: one queue in front of every device of the host, and a worker
// thread per device that starts it, runs the calls it is given and closes it.
// A request goes at once to the first idle device (the lowest-numbered), else
// waits in arrival order, up to `max_queue` waiting; the next device to finish
// takes the oldest. A deadline ends a request's wait in the queue, never a
// call a device has taken. A device whose call fails is out from then on;
// readiness turns false when none is left. Every method is safe from any
// thread; each request's completion runs exactly once, on a worker's thread,
// the deadline thread or the thread that closes the dispatcher, never under
// the dispatcher's lock, unless the request was refused by submit or taken
// back by cancel.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve_error.hpp"
#include "serving_device.hpp"

namespace zor::serve {

using Clock = std::chrono::steady_clock;

// How a request ended: the name of the device that answered it, or why not.
using Completion = std::function<void(Result<std::string_view> device)>;

// A call to run: its input and output images stay valid until its completion runs.
struct CallRequest {
  std::string call;
  std::span<const std::uint8_t> input;
  std::span<std::uint8_t> output;
  std::optional<Clock::time_point> deadline;  // for the wait in the queue
  Completion done;
};

// What submit hands back to take a waiting request back with.
using Ticket = std::uint64_t;

class Dispatcher {
 public:
  struct Options {
    std::size_t max_queue = 16;  // requests waiting for a device
  };

  // Starts a worker thread per device, which starts its device at once.
  Dispatcher(std::vector<std::unique_ptr<ServingDevice>> devices, Options options);
  // Closes, if close was not called.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Waits until every device has started or failed to; the error names the
  // first device that failed, in device order ("/dev/zor1: load: ...").
  [[nodiscard]] tl::expected<void, std::string> wait_started();
  // Whether every device's start has ended, well or not (wait_started then returns at once).
  bool started() const;
  // Every device started well, at least one is left, and the dispatcher still takes requests.
  bool ready() const;
  std::size_t devices_left() const;

  // Queues a request, or refuses it at once with Unavailable: not ready, every
  // device out, the queue full, or stopping. On a refusal `done` is not called.
  [[nodiscard]] Result<Ticket> submit(CallRequest request);
  // Takes a request back while it still waits (its client left): true if it
  // was, and then its completion is never called.
  bool cancel(Ticket ticket);

  // From now on every submit is refused ("the server is shutting down") and
  // readiness is false; what is queued or running goes on.
  void stop_accepting();
  // Waits until nothing is queued or running, or `until`; true if nothing is.
  bool drain(Clock::time_point until);
  // Asks every device to stop what it does at its next wait.
  void interrupt();
  // Refuses what still waits ("the server is shutting down"), lets running
  // calls end, closes every device on its own thread and joins the threads.
  void close();

 private:
  enum class State { Starting, Idle, Busy, Out };
  struct Waiting {
    Ticket ticket;
    CallRequest request;
  };
  struct Worker {
    std::unique_ptr<ServingDevice> device;
    State state = State::Starting;
    std::optional<CallRequest> assigned;
    std::optional<std::string> start_error;
    std::condition_variable wake;
    std::thread thread;
  };
  // A completion to run once the lock is let go.
  struct Finished {
    Completion done;
    Result<std::string_view> outcome;
  };

  void work(Worker& worker);
  void watch_deadlines();
  // The next waiting request for `worker`, whose state becomes Busy, or Idle when none waits.
  void take_next(Worker& worker, std::vector<Finished>& finished);
  // Waiting requests whose deadline passed, taken out of the queue.
  void expire(Clock::time_point now, std::vector<Finished>& finished);
  // Every waiting request, refused with Unavailable `why`.
  void refuse_waiting(const std::string& why, std::vector<Finished>& finished);
  static void run(std::vector<Finished>& finished);
  bool ready_locked() const;
  bool nothing_pending_locked() const;

  const Options options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<Waiting> queue_;
  Ticket next_ticket_ = 1;
  std::size_t started_ = 0;  // devices whose start ended, well or not
  std::size_t left_ = 0;     // devices started and not out
  bool start_failed_ = false;
  bool accepting_ = true;
  bool closing_ = false;
  bool closed_ = false;
  std::condition_variable started_changed_;
  std::condition_variable settled_;  // the queue shrank or a device became idle or out
  std::condition_variable deadlines_changed_;
  std::thread deadline_thread_;
};

}  // namespace zor::serve
