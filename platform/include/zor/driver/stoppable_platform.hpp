#pragma once
// StoppablePlatform: a Platform that forwards every call to another one until
// another thread asks it to stop. From then on its clock runs past every
// deadline and its sleeps return at once, so the operation in progress fails
// at its next wait with a time-out, while the clean-up that follows (detaching
// buffers, restoring registers, unmapping, closing) still reaches the device.
//
// This is how a program stops device work on a worker thread: the library
// itself takes no signals (Runtime::open blocks them all on its thread). Its
// own state is one atomic flag, so one StoppablePlatform over a platform that
// may be shared (linux_platform()) may serve several devices on their threads,
// one request_stop() stopping them all.

#include <atomic>

#include "zor/driver/platform.hpp"

namespace zor::driver {

class StoppablePlatform final : public Platform {
 public:
  // `inner` must outlive this platform.
  explicit StoppablePlatform(Platform& inner) : inner_(&inner) {}

  // Safe to call from any thread, and from a signal-handling thread.
  void request_stop() { stop_.store(true, std::memory_order_release); }
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

  int open(const char* path, int flags) override { return inner_->open(path, flags); }
  int close(int fd) override { return inner_->close(fd); }
  int ioctl(int fd, unsigned long request, unsigned long argument) override {
    return inner_->ioctl(fd, request, argument);
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    return inner_->mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return inner_->munmap(address, length); }
  std::uint32_t load32(const volatile std::uint32_t* address) override { return inner_->load32(address); }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override { inner_->store32(address, value); }
  std::size_t page_size() override { return inner_->page_size(); }
  int block_all_signals() override { return inner_->block_all_signals(); }

  // Once stopped, the clock reads the end of its range, past every deadline, so
  // every wait fails at its next check whatever its time-out.
  std::chrono::nanoseconds monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

 private:
  Platform* inner_;
  std::atomic<bool> stop_{false};
};

}  // namespace zor::driver
