#pragma once
// FakeDevice: a ServingDevice whose calls a test holds and lets go one at a
// time, and which fails its start or a chosen call on request. A call answers
// its input xor 0x5A, as far as the output reaches.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "serving_device.hpp"

namespace zor::serve {

// What a test sets and sees of one fake device, shared with its worker thread.
struct FakeControls {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_start = false;  // start waits until it is false
  std::optional<std::string> start_error;
  bool hold_calls = false;               // each call waits for a release, unless false
  std::size_t releases = 0;              // calls let go while held
  std::optional<std::size_t> fail_call;  // this call (from 0) fails
  bool stopped = false;                  // request_stop came: held calls fail
  std::size_t entered = 0;               // calls begun
  bool closed = false;

  // Lets `count` held calls end.
  void release(std::size_t count = 1) {
    std::lock_guard lock(mutex);
    releases += count;
    changed.notify_all();
  }
  // Lets every call run freely from now on.
  void release_all() {
    std::lock_guard lock(mutex);
    hold_calls = false;
    hold_start = false;
    changed.notify_all();
  }
  // Waits until `count` calls have begun.
  void wait_entered(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
};

class FakeDevice final : public ServingDevice {
 public:
  FakeDevice(std::string name, FakeControls& controls) : name_(std::move(name)), controls_(controls) {}

  const std::string& name() const override { return name_; }

  tl::expected<void, std::string> start() override {
    std::unique_lock lock(controls_.mutex);
    controls_.changed.wait(lock, [&] { return !controls_.hold_start; });
    if (controls_.start_error) return tl::unexpected(*controls_.start_error);
    return {};
  }

  tl::expected<void, std::string> call(std::string_view, std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
    std::unique_lock lock(controls_.mutex);
    const std::size_t number = controls_.entered++;
    controls_.changed.notify_all();
    controls_.changed.wait(lock, [&] { return !controls_.hold_calls || controls_.releases > 0 || controls_.stopped; });
    if (controls_.stopped) return tl::unexpected(std::string("stopped while waiting for the device"));
    if (controls_.hold_calls) --controls_.releases;
    if (controls_.fail_call == number) return tl::unexpected(std::string("time-out waiting for the device"));
    for (std::size_t at = 0; at < output.size(); ++at) output[at] = at < input.size() ? input[at] ^ 0x5A : 0;
    return {};
  }

  void close() override {
    std::lock_guard lock(controls_.mutex);
    controls_.closed = true;
    controls_.changed.notify_all();
  }

  void request_stop() override {
    std::lock_guard lock(controls_.mutex);
    controls_.stopped = true;
    controls_.changed.notify_all();
  }

 private:
  std::string name_;
  FakeControls& controls_;
};

}  // namespace zor::serve
