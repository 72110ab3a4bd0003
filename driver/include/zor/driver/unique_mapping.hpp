#pragma once
// UniqueMapping: owns one region mapped through a Platform and unmaps it
// through the same platform exactly once, when it goes. A failed unmap is
// ignored: there is nothing the owner could do about it. Movable (the
// moved-from owner holds nothing), not copyable.

#include <cstddef>

#include "zor/driver/platform.hpp"

namespace zor::driver {

class UniqueMapping {
 public:
  // Owns nothing.
  explicit UniqueMapping(Platform& platform) : platform_(&platform) {}
  // Owns `length` bytes at `address` when it is a mapping (MAP_FAILED and
  // nullptr own nothing).
  UniqueMapping(Platform& platform, void* address, std::size_t length);

  UniqueMapping(UniqueMapping&& other) noexcept;
  UniqueMapping& operator=(UniqueMapping&& other) noexcept;
  UniqueMapping(const UniqueMapping&) = delete;
  UniqueMapping& operator=(const UniqueMapping&) = delete;
  ~UniqueMapping();

  // The first mapped byte, or nullptr when nothing is owned.
  void* address() const { return address_; }
  std::size_t length() const { return length_; }
  explicit operator bool() const { return address_ != nullptr; }

 private:
  void unmap();

  Platform* platform_;
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace zor::driver
