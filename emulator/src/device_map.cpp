/*
 * Turns ioctl request codes and configuration-space register offsets into readable text, falling
 * back to the number in hexadecimal so that neither lookup fails on an unknown value.
 */
#include "zor/emulator/device_map.hpp"

#include <fmt/format.h>

namespace zor::emulator {

std::string requests::name(unsigned long request) {
  switch (request) {
    case ATTACH: return "attach ZOR";
    case SET_ID: return "set ZOR ID";
    case ATTACH_BUFFER: return "attach host buffer";
    case DETACH_BUFFER: return "detach host buffer";
    case DETACH_ALL_BUFFERS: return "detach all host buffers";
    case MAILBOX: return "mailbox exchange";
    case STOP_MONITORING: return "stop monitoring";
    case START_MONITORING: return "start monitoring";
    case ACCUMULATE_ERRORS: return "accumulate errors";
    case NOTIFY_RESET: return "notify reset";
    case SET_SECONDARY_ID: return "set secondary ID";
    default: return fmt::format("{:#x}", request);
  }
}

namespace registers {

// Fixed names are searched first, so an offset listed in NAMED keeps that name even if an exchange
// buffer has it too. An offset of 28 found in neither place comes back as "0x1c".
std::string name(std::uint32_t offset) {
  for (const NamedRegister& named : NAMED) {
    if (named.offset == offset) return std::string(named.name);
  }
  for (unsigned instance = 0; instance < EXCHANGE_BUFFERS; ++instance) {
    if (exchange_buffer(instance) == offset) return fmt::format("exchange buffer {}", instance);
  }
  return fmt::format("{:#x}", offset);
}

}  // namespace registers

}  // namespace zor::emulator
