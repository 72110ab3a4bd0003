#pragma once
// Host memory a test takes away from under the device: the host's mapping is
// unmapped through the emulator, so the device sees the unmap, and zeroed
// memory is mapped at the same place at once, so that the host code under test,
// which goes on using its pointers, neither faults nor reaches what the device
// was given. The host's own unmap of that memory later goes straight to the
// system. Afterwards, the new memory still all zero shows the device wrote none
// of it.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

#include "zor/emulator/emulator.hpp"

namespace zor::emulator::testing {

class ReplacedMappings {
 public:
  ReplacedMappings() = default;
  ReplacedMappings(const ReplacedMappings&) = delete;
  ReplacedMappings& operator=(const ReplacedMappings&) = delete;

  // The host mapped [address, address + length) through the emulator.
  void mapped(void* address, std::size_t length) {
    if (address != MAP_FAILED) mappings_[address] = length;
  }

  // Unmaps the host mapping that holds `inside` through `emulator`, and maps
  // zeroed memory in its place. False when no such mapping is known.
  bool replace(Emulator& emulator, const void* inside) {
    const auto found = holding(inside);
    if (found == mappings_.end()) return false;
    const auto [address, length] = *found;
    mappings_.erase(found);
    if (emulator.munmap(address, length) != 0) return false;
    void* again = ::mmap(address, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (again != address) return false;
    replaced_[address] = length;
    return true;
  }

  // The host unmaps [address, address + length): true (and done here) when it is replaced memory.
  bool unmap_replaced(void* address, std::size_t length) {
    const auto found = replaced_.find(address);
    if (found == replaced_.end() || found->second != length) return false;
    untouched_ = untouched_ && all_zero(address, length);
    replaced_.erase(found);
    ::munmap(address, length);
    return true;
  }

  // Every byte of the replaced memory, unmapped or not yet, still 0.
  bool untouched() const {
    return untouched_ && std::all_of(replaced_.begin(), replaced_.end(),
                                     [](const auto& mapping) { return all_zero(mapping.first, mapping.second); });
  }

  ~ReplacedMappings() {
    for (const auto& [address, length] : replaced_) ::munmap(address, length);
  }

 private:
  static bool all_zero(const void* address, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return std::all_of(bytes, bytes + length, [](std::uint8_t byte) { return byte == 0; });
  }

  std::map<void*, std::size_t>::iterator holding(const void* inside) {
    const auto at = reinterpret_cast<std::uintptr_t>(inside);
    for (auto mapping = mappings_.begin(); mapping != mappings_.end(); ++mapping) {
      const auto begin = reinterpret_cast<std::uintptr_t>(mapping->first);
      if (at >= begin && at < begin + mapping->second) return mapping;
    }
    return mappings_.end();
  }

  std::map<void*, std::size_t> mappings_;
  std::map<void*, std::size_t> replaced_;
  bool untouched_ = true;
};

}  // namespace zor::emulator::testing
