/*
 * Hands requests to worker threads through two doors: submit gives one straight to an idle worker,
 * and a worker that ends a call takes the next from the queue in take_next. One mutex guards the
 * queue, the workers' states and the counters, while starting, calling and closing a device happen
 * outside it. Helpers that end a waiting request only collect its completion in `finished`; their
 * caller passes that to run after letting the lock go.
 */
#include "dispatcher.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace zor::serve {

namespace {

const char* const SHUTTING_DOWN = "the server is shutting down";

}  // namespace

Dispatcher::Dispatcher(std::vector<std::unique_ptr<ServingDevice>> devices, Options options) : options_(options) {
  for (auto& device : devices) {
    // On the heap, as its thread keeps a reference to it and a condition variable cannot be moved
    // when the vector grows.
    auto worker = std::make_unique<Worker>();
    worker->device = std::move(device);
    workers_.push_back(std::move(worker));
  }
  // Every worker exists before any thread looks at the others.
  std::lock_guard lock(mutex_);
  for (auto& worker : workers_) worker->thread = std::thread([this, at = worker.get()] { work(*at); });
  deadline_thread_ = std::thread([this] { watch_deadlines(); });
}

Dispatcher::~Dispatcher() { close(); }

// Call without the lock: a completion may call submit or cancel, which take the same non-recursive
// mutex.
void Dispatcher::run(std::vector<Finished>& finished) {
  for (Finished& one : finished) one.done(std::move(one.outcome));
  finished.clear();
}

void Dispatcher::work(Worker& worker) {
  auto started = worker.device->start();
  std::vector<Finished> finished;
  {
    std::lock_guard lock(mutex_);
    ++started_;
    if (started) {
      ++left_;
      worker.state = State::Idle;
    } else {
      worker.state = State::Out;
      start_failed_ = true;
      worker.start_error = fmt::format("{}: {}", worker.device->name(), started.error());
    }
    started_changed_.notify_all();
    // drain counts a starting device as pending, so the end of a start can release it too.
    settled_.notify_all();
  }
  while (started) {
    std::optional<CallRequest> request;
    {
      std::unique_lock lock(mutex_);
      // An assigned request goes before closing_: one handed over just before close still runs,
      // and the worker leaves only when it has none.
      worker.wake.wait(lock, [&] { return worker.assigned || closing_; });
      if (!worker.assigned) break;
      request = std::move(worker.assigned);
      // A moved-from optional still counts as filled; without the reset the worker would take the
      // same request again.
      worker.assigned.reset();
    }
    // The worker stays Busy until its completion has run, so submit cannot hand it another request
    // meanwhile, and drain waits for the completion too.
    auto called = worker.device->call(request->call, request->input, request->output);
    if (called) {
      request->done(std::string_view(worker.device->name()));
    } else {
      request->done(refuse<ServeError::Internal>(
          fmt::format("device {} failed the call: {}", worker.device->name(), called.error())));
    }
    {
      std::lock_guard lock(mutex_);
      if (called) {
        take_next(worker, finished);
      } else {
        // Out of the queue's reach; with no device left, nothing waiting will ever be taken.
        worker.state = State::Out;
        if (--left_ == 0) refuse_waiting("no device is left to serve: every device failed", finished);
        settled_.notify_all();
      }
    }
    run(finished);
    if (!called) break;
  }
  // Also reached after a failed start, which skips the loop.
  worker.device->close();
}

// Needs the lock. Overdue requests go first, so none is given to a device. The worker passes from
// Busy to Busy without being Idle between, so a new submit cannot overtake the queue; no wake is
// needed, as the worker itself is the caller.
void Dispatcher::take_next(Worker& worker, std::vector<Finished>& finished) {
  expire(Clock::now(), finished);
  if (queue_.empty() || closing_) {
    worker.state = State::Idle;
    settled_.notify_all();
    return;
  }
  worker.state = State::Busy;
  worker.assigned = std::move(queue_.front().request);
  queue_.pop_front();
  settled_.notify_all();
}

void Dispatcher::expire(Clock::time_point now, std::vector<Finished>& finished) {
  for (auto waiting = queue_.begin(); waiting != queue_.end();) {
    const auto& deadline = waiting->request.deadline;
    // A deadline equal to `now` has passed: at 5 s, one of 5 s is ended and one of 6 s stays.
    if (!deadline || *deadline > now) {
      ++waiting;
      continue;
    }
    finished.push_back({std::move(waiting->request.done),
                        refuse<ServeError::DeadlineExceeded>(
                            "the request's deadline passed while it waited for a device: every device was busy")});
    waiting = queue_.erase(waiting);
    settled_.notify_all();
  }
}

void Dispatcher::refuse_waiting(const std::string& why, std::vector<Finished>& finished) {
  for (Waiting& waiting : queue_) {
    finished.push_back({std::move(waiting.request.done), refuse<ServeError::Unavailable>(why)});
  }
  queue_.clear();
  settled_.notify_all();
}

void Dispatcher::watch_deadlines() {
  std::vector<Finished> finished;
  std::unique_lock lock(mutex_);
  while (!closing_) {
    // Found anew each round and kept as a copy, since the queue may lose that request during the
    // wait. If it sleeps until 10 s and a request due at 3 s arrives, submit wakes it to choose
    // again.
    std::optional<Clock::time_point> earliest;
    for (const Waiting& waiting : queue_) {
      if (waiting.request.deadline && (!earliest || *waiting.request.deadline < *earliest)) {
        earliest = waiting.request.deadline;
      }
    }
    if (earliest) {
      deadlines_changed_.wait_until(lock, *earliest);
    } else {
      deadlines_changed_.wait(lock);
    }
    expire(Clock::now(), finished);
    if (finished.empty()) continue;
    lock.unlock();
    run(finished);
    // closing_ is checked again under the lock before the next wait, so a close during the
    // completions is not missed.
    lock.lock();
  }
}

tl::expected<void, std::string> Dispatcher::wait_started() {
  std::unique_lock lock(mutex_);
  started_changed_.wait(lock, [&] { return started_ == workers_.size(); });
  // Workers stand in device order, so the first error found is that of the lowest-numbered device,
  // whichever failed first in time.
  for (const auto& worker : workers_) {
    if (worker->start_error) return tl::unexpected(*worker->start_error);
  }
  return {};
}

bool Dispatcher::started() const {
  std::lock_guard lock(mutex_);
  return started_ == workers_.size();
}

bool Dispatcher::ready_locked() const {
  return accepting_ && started_ == workers_.size() && !start_failed_ && left_ > 0;
}

bool Dispatcher::ready() const {
  std::lock_guard lock(mutex_);
  return ready_locked();
}

std::size_t Dispatcher::devices_left() const {
  std::lock_guard lock(mutex_);
  return left_;
}

Result<Ticket> Dispatcher::submit(CallRequest request) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return refuse<ServeError::Unavailable>(SHUTTING_DOWN);
  if (started_ < workers_.size()) {
    return refuse<ServeError::Unavailable>(
        fmt::format("the server is not ready: {} of {} devices have started", started_, workers_.size()));
  }
  if (start_failed_) return refuse<ServeError::Unavailable>("the server is not ready: a device failed to start");
  if (left_ == 0) return refuse<ServeError::Unavailable>("no device is left to serve: every device failed");
  // Taken before the queue is checked, so a refusal for a full queue leaves a gap; tickets stay
  // unique.
  const Ticket ticket = next_ticket_++;
  for (auto& worker : workers_) {
    // A worker turns Idle only when nothing waits, so a direct hand-over passes no older request.
    if (worker->state != State::Idle) continue;
    worker->state = State::Busy;
    worker->assigned = std::move(request);
    worker->wake.notify_one();
    return ticket;
  }
  // With max_queue 16 the 17th waiting request is refused; with 0, every request that finds no
  // idle device.
  if (queue_.size() >= options_.max_queue) {
    return refuse<ServeError::Unavailable>(
        fmt::format("the queue is full: {} requests already wait for {} busy devices", queue_.size(), left_));
  }
  // Read before the move below empties the request.
  const bool timed = request.deadline.has_value();
  queue_.push_back({ticket, std::move(request)});
  if (timed) deadlines_changed_.notify_one();
  return ticket;
}

bool Dispatcher::cancel(Ticket ticket) {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(queue_.begin(), queue_.end(), [&](const Waiting& waiting) { return waiting.ticket == ticket; });
  // False for a request that a device has taken, that has ended or that never existed.
  if (found == queue_.end()) return false;
  queue_.erase(found);
  settled_.notify_all();
  return true;
}

void Dispatcher::stop_accepting() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

bool Dispatcher::nothing_pending_locked() const {
  return queue_.empty() && std::none_of(workers_.begin(), workers_.end(), [](const auto& worker) {
           return worker->state == State::Busy || worker->state == State::Starting;
         });
}

bool Dispatcher::drain(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return settled_.wait_until(lock, until, [&] { return nothing_pending_locked(); });
}

void Dispatcher::interrupt() {
  // The devices themselves never change: no lock is needed to reach them.
  for (const auto& worker : workers_) worker->device->request_stop();
}

void Dispatcher::close() {
  std::vector<Finished> finished;
  {
    std::lock_guard lock(mutex_);
    // Threads can be joined once only, so the destructor does nothing after an explicit close.
    if (closed_) return;
    closed_ = true;
    accepting_ = false;
    closing_ = true;
    refuse_waiting(SHUTTING_DOWN, finished);
    for (auto& worker : workers_) worker->wake.notify_one();
    deadlines_changed_.notify_one();
  }
  // Waiting clients get their refusal before the joins, which may last as long as the running
  // calls.
  run(finished);
  for (auto& worker : workers_) worker->thread.join();
  deadline_thread_.join();
}

}  // namespace zor::serve
