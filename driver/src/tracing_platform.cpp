/*
 * Forwards platform calls to the wrapped platform first and only then hands the observer a record
 * with the result, so the record describes a call that has already happened. Opening, mapping,
 * unmapping and closing also maintain a small model: the descriptor last opened, the base of the
 * mapping made from it and the set of anonymous mappings. Later calls are classified against that
 * model, and a mapping or close that matches nothing in it is passed through without a record. The
 * two naming functions turn request numbers and register offsets into text, falling back to
 * hexadecimal.
 */
#include "zor/driver/tracing_platform.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include "zor/driver/kernel_interface.hpp"
#include "zor/driver/registers.hpp"

namespace zor::driver {

std::string request_name(unsigned long request) {
  switch (request) {
    case request::ATTACH: return "attach ZOR";
    case request::SET_ID: return "set ZOR ID";
    case request::ATTACH_BUFFER: return "attach host buffer";
    case request::DETACH_BUFFER: return "detach host buffer";
    case request::DETACH_ALL_BUFFERS: return "detach all host buffers";
    case request::MAILBOX: return "mailbox exchange";
    case request::STOP_MONITORING: return "stop monitoring";
    case request::START_MONITORING: return "start monitoring";
    case request::ACCUMULATE_ERRORS: return "accumulate errors";
    case request::NOTIFY_RESET: return "notify reset";
    case request::SET_SECONDARY_ID: return "set secondary ID";
    default: return fmt::format("{:#x}", request);
  }
}

std::string register_name(std::uint32_t offset) {
  if (const reg::Register* known = reg::find(offset)) return std::string(known->name());
  return fmt::format("{:#x}", offset);
}

int TracingPlatform::open(const char* path, int flags) {
  const int fd = inner_->open(path, flags);
  // A failed open keeps the earlier descriptor. A second successful open replaces it, and closing
  // the first one then goes unreported.
  if (fd >= 0) node_ = fd;
  observer_({.kind = PlatformCall::Kind::Open, .result = fd});
  return fd;
}

int TracingPlatform::close(int fd) {
  const int result = inner_->close(fd);
  if (fd == node_) {
    // Forgotten even when close fails, since Linux may hand the same number out again for another
    // file.
    node_ = -1;
    observer_({.kind = PlatformCall::Kind::Close, .result = result});
  }
  return result;
}

int TracingPlatform::ioctl(int fd, unsigned long request, unsigned long argument) {
  const int result = inner_->ioctl(fd, request, argument);
  observer_({.kind = PlatformCall::Kind::Request, .request = request, .argument = argument, .result = result});
  return result;
}

void* TracingPlatform::mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  void* mapped = inner_->mmap(address, length, protection, flags, fd, offset);
  const int result = mapped == MAP_FAILED ? -1 : 0;
  // Tested before the descriptor: anonymous mappings usually pass -1, which equals node_ once the
  // node has been closed.
  if ((flags & MAP_ANONYMOUS) != 0) {
    if (mapped != MAP_FAILED) host_memory_.insert(mapped);
    observer_({.kind = PlatformCall::Kind::MapHostMemory, .result = result, .bytes = length});
  } else if (fd == node_) {
    if (mapped != MAP_FAILED) config_ = static_cast<const volatile std::uint8_t*>(mapped);
    observer_({.kind = PlatformCall::Kind::MapConfig, .result = result});
  }
  return mapped;
}

int TracingPlatform::munmap(void* address, std::size_t length) {
  const bool config = config_ != nullptr && address == config_;
  const int result = inner_->munmap(address, length);
  if (config) {
    config_ = nullptr;
    observer_({.kind = PlatformCall::Kind::UnmapConfig, .result = result});
  } else if (host_memory_.contains(address)) {
    // A failed unmap leaves the memory mapped, so it stays known.
    if (result == 0) host_memory_.erase(address);
    observer_({.kind = PlatformCall::Kind::UnmapHostMemory, .result = result, .bytes = length});
  }
  return result;
}

std::uint32_t TracingPlatform::offset_of(const volatile std::uint32_t* address) const {
  const auto* byte = reinterpret_cast<const volatile std::uint8_t*>(address);
  // The distance is in bytes, not words: the fourth 32-bit register gives 12. With no config
  // mapping the offset is 0, the same as for the first register.
  return config_ != nullptr ? static_cast<std::uint32_t>(byte - config_) : 0;
}

std::uint32_t TracingPlatform::load32(const volatile std::uint32_t* address) {
  // Read once and reported from the copy, because a second volatile read could return something
  // else.
  const std::uint32_t value = inner_->load32(address);
  observer_({.kind = PlatformCall::Kind::Load, .offset = offset_of(address), .value = value});
  return value;
}

void TracingPlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  inner_->store32(address, value);
  observer_({.kind = PlatformCall::Kind::Store, .offset = offset_of(address), .value = value});
}

}  // namespace zor::driver
