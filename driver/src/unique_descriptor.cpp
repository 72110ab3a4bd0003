#include "zor/driver/unique_descriptor.hpp"

#include <utility>

namespace zor::driver {

UniqueDescriptor::UniqueDescriptor(UniqueDescriptor&& other) noexcept
    : platform_(other.platform_), fd_(std::exchange(other.fd_, -1)) {}

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    platform_ = other.platform_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueDescriptor::~UniqueDescriptor() { close(); }

void UniqueDescriptor::close() {
  // Linux releases the descriptor even when close reports an error, so a
  // second close could only hit a descriptor reused by someone else.
  if (fd_ >= 0) platform_->close(fd_);
  fd_ = -1;
}

}  // namespace zor::driver
