#pragma once
// ProgramMappings: the anonymous memory the program has mapped and not yet
// unmapped, from the moment this library is loaded, so that an attach can be
// checked against how its memory was made whenever the program made it, even
// before any node was opened. Safe from any thread; never destroyed, as the
// program's clean-up at exit may still map and unmap.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace zor::emulate {

class ProgramMappings {
 public:
  struct Mapping {
    std::size_t length;
    int protection;
    int flags;
  };

  static ProgramMappings& instance();

  // The program mapped `length` bytes at `address`; whatever was known of those pages is replaced.
  void mapped(void* address, std::size_t length, int protection, int flags);
  // The program unmapped them; the rest of each mapping, outside them, stays known.
  void unmapped(void* address, std::size_t length);
  // The one mapping that holds all of [begin, begin + size), if any.
  std::optional<Mapping> holding(std::uintptr_t begin, std::size_t size);

 private:
  ProgramMappings() = default;
  void forget(std::uintptr_t begin, std::uintptr_t end);

  std::mutex mutex_;
  std::map<std::uintptr_t, Mapping> mappings_;  // by address
};

}  // namespace zor::emulate
