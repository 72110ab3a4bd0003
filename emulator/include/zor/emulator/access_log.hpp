#pragma once
// The ordered record of everything the host asked of the emulated device.

#include <cstdint>
#include <string>
#include <vector>

#include "zor/emulator/bounded_history.hpp"

namespace zor::emulator {

struct Access {
  enum class Kind { Open, Close, Mmap, Munmap, Ioctl, Load, Store };
  Kind kind;
  std::uint32_t offset = 0;    // Load, Store: register offset
  std::uint32_t value = 0;     // Load: value returned; Store: value written
  unsigned long request = 0;   // Ioctl: request code
  unsigned long argument = 0;  // Ioctl: argument as passed (an integer or an address)
  int result = 0;              // Open, Close, Mmap, Munmap, Ioctl: 0 or -1 (Open: the descriptor)

  // "store 0x302c 0x1", "load 0x302c 0x0", "ioctl 0xc008ed0a 0x0", "open", "mmap", "munmap", "close".
  // Ioctl arguments that are addresses show as "ptr".
  std::string describe() const;
};

// The latest accesses, up to the emulator's limit (HistoryLimits::accesses).
using AccessLog = BoundedHistory<Access>;

// describe() of each access of the log, optionally only of these kinds.
std::vector<std::string> describe(const AccessLog& log, std::vector<Access::Kind> kinds = {});

}  // namespace zor::emulator
