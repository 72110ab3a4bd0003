#include "zor/emulator/device_map.hpp"

#include <fmt/format.h>

namespace zor::emulator::registers {

std::string name(std::uint32_t offset) {
  for (const NamedRegister& named : NAMED) {
    if (named.offset == offset) return std::string(named.name);
  }
  for (unsigned instance = 0; instance < EXCHANGE_BUFFERS; ++instance) {
    if (exchange_buffer(instance) == offset) return fmt::format("exchange buffer {}", instance);
  }
  return fmt::format("{:#x}", offset);
}

}  // namespace zor::emulator::registers
