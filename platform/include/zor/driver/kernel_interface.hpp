#pragma once
// The ZOR kernel driver's interface as the host sees it: request codes and the
// records passed with them.

#include <array>
#include <cstdint>

namespace zor::driver {

// ioctl request codes (type 0xED).
namespace request {
inline constexpr unsigned long ATTACH = 0xC008ED0A;         // "attach ZOR"
inline constexpr unsigned long SET_ID = 0xC008ED0E;         // "set ZOR ID"
inline constexpr unsigned long ATTACH_BUFFER = 0xC008ED0B;  // pointer to AttachBufferData
inline constexpr unsigned long DETACH_BUFFER = 0xC008ED0C;  // the index itself
inline constexpr unsigned long DETACH_ALL_BUFFERS = 0xED12;
inline constexpr unsigned long MAILBOX = 0xC008ED1F;  // pointer to MailboxArgument
inline constexpr unsigned long STOP_MONITORING = 0xED22;
inline constexpr unsigned long START_MONITORING = 0xED23;
inline constexpr unsigned long ACCUMULATE_ERRORS = 0xED24;
inline constexpr unsigned long NOTIFY_RESET = 0x4004ED2D;
inline constexpr unsigned long SET_SECONDARY_ID = 0x4008ED2F;  // pointer to a u32 holding 0
}  // namespace request

// Size of the mapped configuration space.
inline constexpr std::size_t CONFIG_SPACE_SIZE = 0x80000;
inline constexpr std::uint32_t LAST_REGISTER_OFFSET = 0x7FFFC;

struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

struct MailboxArgument {
  const MailboxMessage* sent;
  MailboxMessage* received;
};

// Little-endian, 16 bytes, no padding.
struct AttachBufferData {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};
static_assert(sizeof(AttachBufferData) == 16);

}  // namespace zor::driver
