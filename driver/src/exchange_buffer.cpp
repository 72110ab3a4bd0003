/*
 * Holds the exchange-buffer registers and CCSR in their loading state for the life of a guard,
 * then writes the operational values back. engage reads CCSR before changing anything and hands
 * the guard what it needs to undo the change. restore_primary covers the first block's instances
 * without CCSR, while restore_all covers all of them, then CCSR.
 */
#include "exchange_buffer.hpp"

#include "zor/base/try.hpp"

namespace zor::driver {

Result<ExchangeBufferGuard> ExchangeBufferGuard::engage(Device& device) {
  auto saved_ccsr = ZOR_TRY(device.read(reg::ccsr::REGISTER));

  std::array<std::uint32_t, xb::INSTANCES> operational{};
  for (std::size_t instance = 0; instance < xb::INSTANCES; ++instance) {
    // Derived from the instance number alone: the registers' previous contents are not saved.
    operational[instance] = xb::operational(instance);
    ZOR_TRY(device.write(xb::instance(instance), xb::LOADING));
  }
  ZOR_TRY(device.write(reg::ccsr::REGISTER, saved_ccsr & ~reg::ccsr::CLEARED_WHILE_LOADING));
  // The read-back makes sure the posted writes have arrived before loading starts.
  ZOR_TRY(device.read(reg::ccsr::REGISTER));
  return ExchangeBufferGuard(device, operational, saved_ccsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

Result<> ExchangeBufferGuard::restore_instances(std::size_t count) const {
  // The registers belong to the guard it was moved into.
  if (device_ == nullptr) return tl::unexpected(DriverError::invalid("exchange-buffer guard was moved from"));
  for (std::size_t instance = 0; instance < count; ++instance) {
    ZOR_TRY(device_->write(xb::instance(instance), operational_[instance]));
  }
  return {};
}

Result<> ExchangeBufferGuard::restore_primary() const { return restore_instances(xb::INSTANCES_PER_BLOCK); }

Result<> ExchangeBufferGuard::restore_all() const {
  ZOR_TRY(restore_instances(xb::INSTANCES));
  ZOR_TRY(device_->write(reg::ccsr::REGISTER, saved_ccsr_));
  return device_->read(reg::ccsr::REGISTER).map([](std::uint32_t) {});
}

}  // namespace zor::driver
