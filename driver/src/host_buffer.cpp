#include "zor/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zor/base/try.hpp"

namespace zor::driver {

Result<HostBuffer> HostBuffer::allocate(Platform& platform, std::size_t size) {
  void* data = platform.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return tl::unexpected(io_error("allocate pinned host buffer"));
  // Anonymous memory arrives zeroed; the explicit fill keeps the contract
  // independent of where the platform's memory comes from.
  std::memset(data, 0, size);
  return HostBuffer(platform, static_cast<std::uint8_t*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : platform_(other.platform_), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    platform_ = other.platform_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() {
  if (data_ != nullptr) platform_->munmap(data_, size_);
  data_ = nullptr;
}

Result<BufferAttachment> BufferAttachment::attach(Device& device, std::uint32_t index, const void* address,
                                                  std::size_t size) {
  ZOR_TRY(device.attach_buffer(index, address, size));
  return BufferAttachment(device, index);
}

BufferAttachment::~BufferAttachment() {
  if (attached_) device_->detach_buffer(index_);
}

}  // namespace zor::driver
