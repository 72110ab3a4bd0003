#pragma once
// TracingPlatform: a Platform that forwards every call to another one and tells
// an observer what the driver did to the device: each register access with its
// offset and value, each kernel request with its code, argument and result, the
// opening, mapping and closing of the node, and the mapping and unmapping of the
// anonymous memory host buffers are made of (the device reaches it once
// attached, and a large buffer takes long to map). It sees only what goes through
// the Platform, so it records the same on real hardware as on an emulated device.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "zor/driver/platform.hpp"

namespace zor::driver {

// One call the driver made that concerns the device.
struct PlatformCall {
  enum class Kind { Open, Close, MapConfig, UnmapConfig, MapHostMemory, UnmapHostMemory, Request, Load, Store };
  Kind kind;
  std::uint32_t offset = 0;    // Load, Store: register offset in the configuration space
  std::uint32_t value = 0;     // Load: value read; Store: value written
  unsigned long request = 0;   // Request: request code
  unsigned long argument = 0;  // Request: argument as passed (an integer or an address)
  int result = 0;              // Open: the descriptor; Close, Map, Unmap, Request: 0 or -1
  std::size_t bytes = 0;       // MapHostMemory, UnmapHostMemory: the length
};

// The name the driver gives a request ("attach host buffer"), or its code in hexadecimal.
std::string request_name(unsigned long request);
// The name of a register the driver uses ("HSP mark", from reg::ALL), or its offset in hexadecimal.
std::string register_name(std::uint32_t offset);

class TracingPlatform final : public Platform {
 public:
  using Observer = std::function<void(const PlatformCall&)>;

  // `inner` must outlive this platform; `observer` is called on the calling thread.
  TracingPlatform(Platform& inner, Observer observer) : inner_(&inner), observer_(std::move(observer)) {}

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, unsigned long argument) override;
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override;
  int munmap(void* address, std::size_t length) override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  std::chrono::nanoseconds monotonic_now() override { return inner_->monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { inner_->sleep_for(duration); }
  std::size_t page_size() override { return inner_->page_size(); }
  int block_all_signals() override { return inner_->block_all_signals(); }

 private:
  std::uint32_t offset_of(const volatile std::uint32_t* address) const;

  Platform* inner_;
  Observer observer_;
  int node_ = -1;                                  // the node's descriptor, once opened
  const volatile std::uint8_t* config_ = nullptr;  // the mapped configuration space
  std::set<const void*> host_memory_;              // anonymous mappings made through this platform
};

}  // namespace zor::driver
