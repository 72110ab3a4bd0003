#pragma once
// HostBuffer: page-aligned, zero-filled, pre-faulted anonymous host memory that
// the device can reach once attached. Owns its mapping; movable, not copyable.
// A buffer's BufferAttachment follows it when it moves, and memory that is still
// attached is never unmapped: the device may reach it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zor/driver/device.hpp"

namespace zor::driver {

class BufferAttachment;

class HostBuffer {
 public:
  // Maps `size` bytes (exactly, no rounding) through `platform` and zero-fills them.
  [[nodiscard]] static Result<HostBuffer> allocate(Platform& platform, std::size_t size);
  // The same mapping, left for the caller to zero-fill before the memory is
  // handed to anyone (TransportMemory fills it on a thread of its own).
  [[nodiscard]] static Result<HostBuffer> map_unfilled(Platform& platform, std::size_t size);

  // A move hands the mapping, its keep-mapped mark and its attachment over; the
  // moved-from buffer is empty. Assigning over a buffer that is still attached
  // keeps its old memory mapped for the process.
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // The device may still reach this memory (its detach failed): it stays mapped
  // for the rest of the process and is never handed out again.
  void keep_mapped_for_the_process();

 private:
  friend class BufferAttachment;

  HostBuffer(Platform& platform, std::uint8_t* data, std::size_t size)
      : platform_(&platform), data_(data), size_(size) {}
  void take_attachment_of(HostBuffer& other);
  void release();

  Platform* platform_;
  std::uint8_t* data_;
  std::size_t size_;
  bool kept_ = false;
  // The attachment that keeps this memory attached, told where the buffer moves.
  BufferAttachment* attachment_ = nullptr;
};

// Detaches `index`; when the driver does not confirm it, keeps `memory` mapped
// for the rest of the process and emits a WARN event.
void detach_or_keep_mapped(Device& device, std::uint32_t index, HostBuffer& memory);

// Keeps one buffer index attached for its lifetime. It follows its buffer when
// the buffer moves; a buffer that goes first leaves its memory mapped for the
// process. If the final detach fails, the buffer is kept mapped for the rest of
// the process.
class BufferAttachment {
 public:
  [[nodiscard]] static Result<BufferAttachment> attach(Device& device, std::uint32_t index, HostBuffer& buffer);
  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

 private:
  friend class HostBuffer;

  BufferAttachment(Device& device, HostBuffer& buffer, std::uint32_t index);

  Device* device_;
  HostBuffer* buffer_;  // null once the buffer has gone, its memory kept mapped
  std::uint32_t index_;
  bool attached_ = true;
};

}  // namespace zor::driver
