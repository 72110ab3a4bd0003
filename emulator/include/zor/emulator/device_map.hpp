#pragma once
// The ZOR device's interface as the device and its kernel driver define it:
// request encodings and register offsets, written from the device's side. The
// host stack has its own copy; a wrong number on either side shows up as a
// request the device refuses or a register it never sees.

#include <cstddef>
#include <cstdint>

namespace zor::emulator {

// Request code layout: direction in bits 30-31, argument size in bits 16-29,
// type in bits 8-15, number in bits 0-7.
enum class Direction : unsigned long { None = 0, Write = 1, Read = 2, ReadWrite = 3 };

constexpr unsigned long request_code(Direction direction, unsigned long number, unsigned long size) {
  constexpr unsigned long kType = 0xED;
  return static_cast<unsigned long>(direction) << 30 | size << 16 | kType << 8 | number;
}

namespace requests {
inline constexpr unsigned long kAttach = request_code(Direction::ReadWrite, 10, 8);
inline constexpr unsigned long kAttachBuffer = request_code(Direction::ReadWrite, 11, 8);
inline constexpr unsigned long kDetachBuffer = request_code(Direction::ReadWrite, 12, 8);
inline constexpr unsigned long kSetId = request_code(Direction::ReadWrite, 14, 8);
inline constexpr unsigned long kDetachAllBuffers = request_code(Direction::None, 18, 0);
inline constexpr unsigned long kMailbox = request_code(Direction::ReadWrite, 31, 8);
inline constexpr unsigned long kStopMonitoring = request_code(Direction::None, 34, 0);
inline constexpr unsigned long kStartMonitoring = request_code(Direction::None, 35, 0);
inline constexpr unsigned long kAccumulateErrors = request_code(Direction::None, 36, 0);
inline constexpr unsigned long kNotifyReset = request_code(Direction::Write, 45, 4);
inline constexpr unsigned long kSetSecondaryId = request_code(Direction::Write, 47, 8);
}  // namespace requests

// The BAR the node maps.
inline constexpr std::size_t kConfigSpaceBytes = 512 * 1024;

// Device registers by byte offset.
namespace registers {
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderAddress = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
inline constexpr std::uint32_t kHostInterface = 0x3044;
// Exchange-buffer control: instances 0-7 in the first block, 8-15 in the second.
inline constexpr std::uint32_t kExchangeBufferBlock0 = 0x5404;
inline constexpr std::uint32_t kExchangeBufferBlock1 = 0x1B804;
inline constexpr std::uint32_t kExchangeBufferStride = 0x400;
constexpr std::uint32_t exchange_buffer(unsigned instance) {
  return instance < 8 ? kExchangeBufferBlock0 + instance * kExchangeBufferStride
                      : kExchangeBufferBlock1 + (instance - 8) * kExchangeBufferStride;
}
}  // namespace registers

// The reply word the management controller gives to a reset request.
inline constexpr std::uint32_t kResetRequestKind = 0x4078;

}  // namespace zor::emulator
