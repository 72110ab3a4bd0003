// A device's one host session: claimed on the session's first start, released
// when the session goes.

#include "zor/driver/device_claim.hpp"

#include "zor/driver/device.hpp"

namespace zor::driver {

Result<DeviceClaim> Device::claim_session() {
  if (session_claimed_) return tl::unexpected(DriverError::invalid("another host session is started on this device"));
  session_claimed_ = true;
  return DeviceClaim(*this);
}

DeviceClaim::~DeviceClaim() {
  if (device_ != nullptr) device_->session_claimed_ = false;
}

}  // namespace zor::driver
