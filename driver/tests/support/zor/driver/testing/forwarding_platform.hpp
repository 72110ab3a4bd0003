#pragma once
// ForwardingPlatform: a Platform that hands every call to another one. A test
// platform derives from it and overrides only the calls it changes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "zor/driver/platform.hpp"

namespace zor::driver::testing {

class ForwardingPlatform : public Platform {
 public:
  // `inner` must outlive this platform.
  explicit ForwardingPlatform(Platform& inner) : inner_(&inner) {}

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
  std::chrono::nanoseconds monotonic_now() override { return inner_->monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { inner_->sleep_for(duration); }
  std::size_t page_size() override { return inner_->page_size(); }
  int block_all_signals() override { return inner_->block_all_signals(); }

 private:
  Platform* inner_;
};

}  // namespace zor::driver::testing
