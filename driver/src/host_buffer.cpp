#include "host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zor/base/try.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

Result<HostBuffer> HostBuffer::allocate(Platform& platform, std::size_t size) {
  auto buffer = ZOR_TRY(map_unfilled(platform, size));
  // Anonymous memory arrives zeroed; the explicit fill keeps the contract
  // independent of where the platform's memory comes from.
  std::memset(buffer.data(), 0, size);
  return buffer;
}

Result<HostBuffer> HostBuffer::map_unfilled(Platform& platform, std::size_t size) {
  void* data = platform.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return tl::unexpected(io_error("allocate pinned host buffer"));
  return HostBuffer(platform, static_cast<std::uint8_t*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : platform_(other.platform_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      kept_(std::exchange(other.kept_, false)) {
  take_attachment_of(other);
}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    platform_ = other.platform_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    kept_ = std::exchange(other.kept_, false);
    take_attachment_of(other);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::take_attachment_of(HostBuffer& other) {
  // The attachment's final detach decides whether this memory may be given back,
  // so it must find the memory where it went, not in the emptied buffer.
  attachment_ = std::exchange(other.attachment_, nullptr);
  if (attachment_ != nullptr) attachment_->buffer_ = this;
}

void HostBuffer::release() {
  // Memory still attached may be reached by the device whatever its detach
  // answers later: it is kept, and the attachment no longer points here.
  if (attachment_ != nullptr) {
    kept_ = true;
    std::exchange(attachment_, nullptr)->buffer_ = nullptr;
  }
  // A kept mapping is only forgotten: nothing unmaps it, so nothing can map over it.
  if (data_ != nullptr && !kept_) platform_->munmap(data_, size_);
  data_ = nullptr;
}

void HostBuffer::keep_mapped_for_the_process() { kept_ = true; }

void detach_or_keep_mapped(Device& device, std::uint32_t index, HostBuffer& memory) {
  // Memory is kept only where the device may still reach it: not after a detach,
  // nor where nothing was attached under the index any more (a reset or a
  // detach of all let go of it).
  if (device.detach_buffer(index) != Device::DetachOutcome::Failed) return;
  ZOR_EVENT(Level::Warn, "zor_driver", "host buffer kept mapped after a failed detach", {"index", std::uint64_t{index}},
            {"bytes", std::uint64_t{memory.size()}});
  memory.keep_mapped_for_the_process();
}

Result<BufferAttachment> BufferAttachment::attach(Device& device, std::uint32_t index, HostBuffer& buffer) {
  ZOR_TRY(device.attach_buffer(index, buffer.data(), buffer.size()));
  return BufferAttachment(device, buffer, index);
}

BufferAttachment::BufferAttachment(Device& device, HostBuffer& buffer, std::uint32_t index)
    : device_(&device), buffer_(&buffer), index_(index) {
  buffer.attachment_ = this;
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(other.device_),
      buffer_(std::exchange(other.buffer_, nullptr)),
      index_(other.index_),
      attached_(std::exchange(other.attached_, false)) {
  if (buffer_ != nullptr) buffer_->attachment_ = this;
}

BufferAttachment::~BufferAttachment() {
  if (!attached_) return;
  if (buffer_ == nullptr) {
    // The buffer went first and kept its memory for good: only the index is left.
    (void)device_->detach_buffer(index_);
    return;
  }
  buffer_->attachment_ = nullptr;
  detach_or_keep_mapped(*device_, index_, *buffer_);
}

}  // namespace zor::driver
