#pragma once
// The ZOR device's interface as the device and its kernel driver define it:
// request encodings and register offsets and names, written from the device's side. The
// host stack has its own copy; a wrong number on either side shows up as a
// request the device refuses or a register it never sees.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zor::emulator {

// Request code layout: direction in bits 30-31, argument size in bits 16-29,
// type in bits 8-15, number in bits 0-7.
enum class Direction : unsigned long { None = 0, Write = 1, Read = 2, ReadWrite = 3 };

constexpr unsigned long request_code(Direction direction, unsigned long number, unsigned long size) {
  constexpr unsigned long TYPE = 0xED;
  return static_cast<unsigned long>(direction) << 30 | size << 16 | TYPE << 8 | number;
}

namespace requests {
inline constexpr unsigned long ATTACH = request_code(Direction::ReadWrite, 10, 8);
inline constexpr unsigned long ATTACH_BUFFER = request_code(Direction::ReadWrite, 11, 8);
inline constexpr unsigned long DETACH_BUFFER = request_code(Direction::ReadWrite, 12, 8);
inline constexpr unsigned long SET_ID = request_code(Direction::ReadWrite, 14, 8);
inline constexpr unsigned long DETACH_ALL_BUFFERS = request_code(Direction::None, 18, 0);
inline constexpr unsigned long MAILBOX = request_code(Direction::ReadWrite, 31, 8);
inline constexpr unsigned long STOP_MONITORING = request_code(Direction::None, 34, 0);
inline constexpr unsigned long START_MONITORING = request_code(Direction::None, 35, 0);
inline constexpr unsigned long ACCUMULATE_ERRORS = request_code(Direction::None, 36, 0);
inline constexpr unsigned long NOTIFY_RESET = request_code(Direction::Write, 45, 4);
inline constexpr unsigned long SET_SECONDARY_ID = request_code(Direction::Write, 47, 8);

// The record an ATTACH_BUFFER request points at, as the kernel driver reads it
// from the caller's memory.
struct AttachRecord {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};

// What a trace of the device calls a request ("attach host buffer"), or its
// code in hexadecimal where it is none of the above.
std::string name(unsigned long request);
}  // namespace requests

// The BAR the node maps.
inline constexpr std::size_t CONFIG_SPACE_BYTES = std::size_t{512} * 1024;

// Device registers by byte offset.
namespace registers {
inline constexpr std::uint32_t CCSR = 0x2000;
inline constexpr std::uint32_t AUTOLOADER_CONTROL = 0x2068;
inline constexpr std::uint32_t AUTOLOADER_ADDRESS = 0x206C;
inline constexpr std::uint32_t AUTOLOADER_DATA = 0x2070;
inline constexpr std::uint32_t HSP_MARK = 0x302C;
inline constexpr std::uint32_t HSP_ACKNOWLEDGE = 0x3030;
// Bits 0 to 15 of the two HSP registers carry a mark.
inline constexpr std::uint32_t HSP_MARK_MASK = 0xFFFF;
inline constexpr std::uint32_t HOST_INTERFACE = 0x3044;
// Exchange-buffer control: instances 0-7 in the first block, 8-15 in the second.
inline constexpr std::uint32_t EXCHANGE_BUFFER_BLOCK0 = 0x5404;
inline constexpr std::uint32_t EXCHANGE_BUFFER_BLOCK1 = 0x1B804;
inline constexpr std::uint32_t EXCHANGE_BUFFER_STRIDE = 0x400;
constexpr std::uint32_t exchange_buffer(unsigned instance) {
  return instance < 8 ? EXCHANGE_BUFFER_BLOCK0 + instance * EXCHANGE_BUFFER_STRIDE
                      : EXCHANGE_BUFFER_BLOCK1 + (instance - 8) * EXCHANGE_BUFFER_STRIDE;
}
inline constexpr unsigned EXCHANGE_BUFFERS = 16;

// A register under the name the device's documentation gives it.
struct NamedRegister {
  std::uint32_t offset;
  std::string_view name;
};
// The registers above but the exchange buffers, which are named by instance.
inline constexpr NamedRegister NAMED[] = {
    {CCSR, "CCSR"},
    {AUTOLOADER_CONTROL, "autoloader control"},
    {AUTOLOADER_ADDRESS, "autoloader address"},
    {AUTOLOADER_DATA, "autoloader data"},
    {HSP_MARK, "HSP mark"},
    {HSP_ACKNOWLEDGE, "HSP acknowledge"},
    {HOST_INTERFACE, "host interface"},
};

// What a trace of the device calls the register at `offset` ("HSP mark",
// "exchange buffer 3"), or the offset in hexadecimal where it has none.
std::string name(std::uint32_t offset);
}  // namespace registers

// The reply word the management controller gives to a reset request.
inline constexpr std::uint32_t RESET_REQUEST_KIND = 0x4078;

}  // namespace zor::emulator
