#pragma once
// UniqueDescriptor: owns one open file descriptor and closes it through its
// Platform exactly once, when it goes. A failed close is ignored: the
// descriptor is gone either way and nothing could be retried. Movable (the
// moved-from owner holds nothing), not copyable.

#include "zor/driver/platform.hpp"

namespace zor::driver {

class UniqueDescriptor {
 public:
  // Owns nothing.
  explicit UniqueDescriptor(Platform& platform) : platform_(&platform) {}
  // Owns `fd` when it is not negative (a failed open's -1 owns nothing).
  UniqueDescriptor(Platform& platform, int fd) : platform_(&platform), fd_(fd < 0 ? -1 : fd) {}

  UniqueDescriptor(UniqueDescriptor&& other) noexcept;
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  ~UniqueDescriptor();

  // The descriptor, or -1 when nothing is owned.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void close();

  Platform* platform_;
  int fd_ = -1;
};

}  // namespace zor::driver
