/*
 * Holds one memory mapping and gives it back through the platform it came with. A null address
 * means nothing is held: a failed mmap, a move and unmap all lead to that state, so unmapping
 * again does nothing.
 */
#include "zor/driver/unique_mapping.hpp"

#include <sys/mman.h>

#include <utility>

namespace zor::driver {

UniqueMapping::UniqueMapping(Platform& platform, void* address, std::size_t length) : platform_(&platform) {
  if (address != MAP_FAILED && address != nullptr) {
    address_ = address;
    length_ = length;
  }
}

UniqueMapping::UniqueMapping(UniqueMapping&& other) noexcept
    : platform_(other.platform_),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

UniqueMapping& UniqueMapping::operator=(UniqueMapping&& other) noexcept {
  if (this != &other) {
    // The mapping held so far is released before its address is overwritten, or it would leak.
    unmap();
    platform_ = other.platform_;
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

UniqueMapping::~UniqueMapping() { unmap(); }

void UniqueMapping::unmap() {
  if (address_ != nullptr) platform_->munmap(address_, length_);
  address_ = nullptr;
  length_ = 0;
}

}  // namespace zor::driver
