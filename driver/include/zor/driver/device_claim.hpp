#pragma once
// DeviceClaim: a host session's exclusive use of one Device, taken by
// Device::claim_session and given back when the claim goes. Move-only: moving
// hands the claim over, and only the last holder releases it. The Device must
// outlive its claim.

#include <utility>

namespace zor::driver {

class Device;

class DeviceClaim {
 public:
  DeviceClaim(DeviceClaim&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
  DeviceClaim& operator=(DeviceClaim&&) = delete;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  // Releases the device, so that another session may claim it.
  ~DeviceClaim();

 private:
  friend class Device;

  explicit DeviceClaim(Device& device) : device_(&device) {}

  Device* device_;
};

}  // namespace zor::driver
