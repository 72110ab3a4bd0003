#pragma once
// The sixteen exchange-buffer control registers and the CCSR register around a
// load. ExchangeBufferGuard puts them into their loading state and restores the
// operational state on every way out of its scope.

#include <array>
#include <cstddef>
#include <cstdint>

#include "zor/driver/device.hpp"

namespace zor::driver {

namespace xb {
inline constexpr std::size_t kInstances = 16;
// Configuration offset of one instance's exchange-buffer control register.
constexpr std::uint32_t address(std::size_t instance) {
  const std::uint32_t base = instance < 8 ? 0x5404u : 0x19804u;
  return base + static_cast<std::uint32_t>(instance) * 0x400u;
}
// Control value for a 6-bit request id: bit 1 set, the id in four 6-bit fields.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 2u | id << 3 | id << 9 | id << 15 | id << 21;
}
}  // namespace xb

class ExchangeBufferGuard {
 public:
  // Writes the loading state: every instance 0x7FFFFFA, CCSR bits 1 and 10 cleared.
  [[nodiscard]] static Result<ExchangeBufferGuard> engage(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
      : device_(std::exchange(other.device_, nullptr)), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {}
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // restore_all, its result discarded.
  ~ExchangeBufferGuard();

  // Both refuse on a moved-from guard with Invalid "exchange-buffer guard was moved from".
  [[nodiscard]] Result<> restore_primary() const;
  [[nodiscard]] Result<> restore_all() const;

  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, xb::kInstances> operational, std::uint32_t saved)
      : device_(&device), operational_(operational), saved_ccsr_(saved) {}
  [[nodiscard]] Result<> restore_instances(std::size_t count) const;

  const Device* device_;
  std::array<std::uint32_t, xb::kInstances> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace zor::driver
