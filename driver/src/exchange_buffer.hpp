#pragma once
// The sixteen exchange-buffer control registers and the CCSR register around a
// load. ExchangeBufferGuard puts them into their loading state and restores the
// operational state on every way out of its scope.

#include <array>
#include <cstddef>
#include <cstdint>

#include "zor/driver/device.hpp"
#include "zor/driver/registers.hpp"

namespace zor::driver {

// The exchange-buffer control registers: xb::instance(number), xb::control(request_id).
namespace xb = reg::exchange_buffer;

class ExchangeBufferGuard {
 public:
  // Writes the loading state: every instance 0x7FFFFFA, CCSR bits 1 and 10 cleared.
  [[nodiscard]] static Result<ExchangeBufferGuard> engage(Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
      : device_(std::exchange(other.device_, nullptr)),
        operational_(other.operational_),
        saved_ccsr_(other.saved_ccsr_) {}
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
  ExchangeBufferGuard(Device& device, std::array<std::uint32_t, xb::INSTANCES> operational, std::uint32_t saved)
      : device_(&device), operational_(operational), saved_ccsr_(saved) {}
  [[nodiscard]] Result<> restore_instances(std::size_t count) const;

  Device* device_;
  std::array<std::uint32_t, xb::INSTANCES> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace zor::driver
