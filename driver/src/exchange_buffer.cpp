#include "zor/driver/exchange_buffer.hpp"

#include "zor/base/try.hpp"
#include "zor/driver/registers.hpp"

namespace zor::driver {

namespace {
constexpr std::uint32_t kLoadingControl = xb::control(63);
constexpr std::uint32_t kCcsrLoadingClear = 0x402;
}  // namespace

Result<ExchangeBufferGuard> ExchangeBufferGuard::engage(const Device& device) {
  auto saved_ccsr = ZOR_TRY(device.read_config(reg::kCcsr));

  std::array<std::uint32_t, xb::kInstances> operational{};
  for (std::size_t instance = 0; instance < xb::kInstances; ++instance) {
    operational[instance] = xb::control(static_cast<std::uint32_t>(instance / 8));
    ZOR_TRY(device.write_config(xb::address(instance), kLoadingControl));
  }
  ZOR_TRY(device.write_config(reg::kCcsr, saved_ccsr & ~kCcsrLoadingClear));
  ZOR_TRY(device.read_config(reg::kCcsr));
  return ExchangeBufferGuard(device, operational, saved_ccsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

Result<> ExchangeBufferGuard::restore_instances(std::size_t count) const {
  for (std::size_t instance = 0; instance < count; ++instance) {
    ZOR_TRY(device_->write_config(xb::address(instance), operational_[instance]));
  }
  return {};
}

Result<> ExchangeBufferGuard::restore_primary() const { return restore_instances(8); }

Result<> ExchangeBufferGuard::restore_all() const {
  ZOR_TRY(restore_instances(xb::kInstances));
  ZOR_TRY(device_->write_config(reg::kCcsr, saved_ccsr_));
  return device_->read_config(reg::kCcsr).map([](std::uint32_t) {});
}

}  // namespace zor::driver
