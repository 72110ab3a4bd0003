#pragma once
// InstantHandOverPlatform: forwards every call to another Platform until it is
// told to answer hand-overs itself. From then on a store to the HSP acknowledge
// register reads back as 0 at once and loads of that register read its memory,
// neither reaching the inner platform: the host's side of a call then runs with
// nothing of the device's side, so its cost and its allocations are the host's
// alone. Answering is for a started session, whose pages the device has taken.

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "zor/driver/registers.hpp"
#include "zor/driver/testing/forwarding_platform.hpp"

namespace zor::driver::testing {

class InstantHandOverPlatform final : public ForwardingPlatform {
 public:
  // `inner` must outlive this platform.
  explicit InstantHandOverPlatform(Platform& inner) : ForwardingPlatform(inner) {}

  void answer_hand_overs(bool answer) { answering_ = answer; }

  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    void* mapped = ForwardingPlatform::mmap(address, length, protection, flags, fd, offset);
    // The one mapping of the node is the configuration space.
    if (fd != -1 && mapped != MAP_FAILED) {
      acknowledge_ = static_cast<volatile std::uint32_t*>(mapped) + reg::hsp::ACKNOWLEDGE.offset() / 4;
    }
    return mapped;
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    if (answering_ && address == acknowledge_) return *address;
    return ForwardingPlatform::load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    if (answering_ && address == acknowledge_) {
      *address = 0;
      return;
    }
    ForwardingPlatform::store32(address, value);
  }

 private:
  const volatile std::uint32_t* acknowledge_ = nullptr;
  bool answering_ = false;
};

}  // namespace zor::driver::testing
