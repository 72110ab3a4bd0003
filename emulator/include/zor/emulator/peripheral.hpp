#pragma once
// A part of the emulated device's model (the autoloader, the secondary loader,
// the running application). Peripherals act on register state, so the same
// model runs in-process, where it also sees each host store, and on a device
// thread, where it sees only what the registers hold when it looks.

#include <cstdint>

namespace zor::emulator {

class EmulatedDevice;

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // A host store reached `offset` (in-process only). Called before step().
  virtual void host_stored(EmulatedDevice& /*device*/, std::uint32_t /*offset*/, std::uint32_t /*value*/) {}
  // The device gets to run: look at the registers and act or schedule work.
  virtual void step(EmulatedDevice& /*device*/) {}
  // The autoloader has just placed the secondary loader: a load begins. The
  // host is still waiting for the autoloader, so the registers hold what they
  // held before the load.
  virtual void load_began(EmulatedDevice& /*device*/) {}
  // The driver detached buffer `index` (also for a detach-all or a closed
  // descriptor, once per index that was attached).
  virtual void buffer_detached(EmulatedDevice& /*device*/, std::uint32_t /*index*/) {}
  // The driver attached host memory under `index` (the request is seen
  // in-process and behind a node alike).
  virtual void buffer_attached(EmulatedDevice& /*device*/, std::uint32_t /*index*/) {}
  // The host asked the driver to detach every buffer; buffer_detached has been
  // called for each that was attached. A closed descriptor is not such a request.
  virtual void detach_all_requested(EmulatedDevice& /*device*/) {}
  // The device was reset: whatever the peripheral was doing is gone and it
  // waits idle, as after power-on; what a test set on it (delays, stalls,
  // faults, the application's function) stays.
  virtual void device_reset(EmulatedDevice& /*device*/) {}
  // The memory of attached buffer `index` is gone (the host unmapped it): the
  // peripheral drops every view of it and never reads or writes it again.
  virtual void buffer_unmapped(EmulatedDevice& /*device*/, std::uint32_t /*index*/) {}
};

}  // namespace zor::emulator
