#pragma once
// Configuration-space registers the host uses, by byte offset.

#include <cstdint>

namespace zor::driver::reg {

inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
// The two HSP synchronization control registers; bits 0 to 15 carry a mark.
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
inline constexpr std::uint32_t kMarkMask = 0xFFFF;

}  // namespace zor::driver::reg
