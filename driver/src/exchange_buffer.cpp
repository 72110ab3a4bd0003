#include "zor/driver/exchange_buffer.hpp"

#include "zor/driver/registers.hpp"

namespace zor::driver {

namespace {
constexpr std::uint32_t kLoadingControl = xb::control(63);
constexpr std::uint32_t kCcsrLoadingClear = 0x402;
}  // namespace

Result<ExchangeBufferGuard> ExchangeBufferGuard::engage(const Device& device) {
  auto saved_ccsr = device.read_config(reg::kCcsr);
  if (!saved_ccsr) return tl::unexpected(std::move(saved_ccsr.error()));

  std::array<std::uint32_t, xb::kInstances> operational{};
  for (std::size_t instance = 0; instance < xb::kInstances; ++instance) {
    operational[instance] = xb::control(static_cast<std::uint32_t>(instance / 8));
    if (auto written = device.write_config(xb::address(instance), kLoadingControl); !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  if (auto written = device.write_config(reg::kCcsr, *saved_ccsr & ~kCcsrLoadingClear); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  if (auto read_back = device.read_config(reg::kCcsr); !read_back) return tl::unexpected(std::move(read_back.error()));
  return ExchangeBufferGuard(device, operational, *saved_ccsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

Result<> ExchangeBufferGuard::restore_instances(std::size_t count) const {
  // The registers belong to the guard it was moved into.
  if (device_ == nullptr) return tl::unexpected(DriverError::invalid("exchange-buffer guard was moved from"));
  for (std::size_t instance = 0; instance < count; ++instance) {
    if (auto written = device_->write_config(xb::address(instance), operational_[instance]); !written) return written;
  }
  return {};
}

Result<> ExchangeBufferGuard::restore_primary() const { return restore_instances(8); }

Result<> ExchangeBufferGuard::restore_all() const {
  if (auto restored = restore_instances(xb::kInstances); !restored) return restored;
  if (auto written = device_->write_config(reg::kCcsr, saved_ccsr_); !written) return written;
  return device_->read_config(reg::kCcsr).map([](std::uint32_t) {});
}

}  // namespace zor::driver
