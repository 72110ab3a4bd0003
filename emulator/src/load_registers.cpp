/*
 * Checks the host's register writes around an application load, reporting each mismatch as a
 * device violation. The start of a load snapshots CCSR and arms the checks; steps then compare
 * registers as marks appear, and detaching buffer 0 disarms them after one last comparison against
 * the restored values.
 */
#include "zor/emulator/load_registers.hpp"

#include <fmt/format.h>

#include "zor/emulator/emulated_device.hpp"

namespace zor::emulator {

using namespace load_registers;

void LoadRegisters::load_began(EmulatedDevice& device) {
  ccsr_before_load_ = device.reg(registers::CCSR);
  loading_ = true;
  last_mark_ = 0;
}

void LoadRegisters::step(EmulatedDevice& device) {
  if (!loading_) return;
  const auto stage = device.stage();
  if (stage != EmulatedDevice::Stage::SecondaryLoader && stage != EmulatedDevice::Stage::ApplicationStarting) return;
  // Each new mark hands something over; the registers must be in their loading state then.
  const std::uint32_t mark = device.reg(registers::HSP_MARK) & registers::HSP_MARK_MASK;
  // Only a rise from 0 counts, so a mark that stays up over several steps is checked once.
  if (mark != 0 && last_mark_ == 0) check(device, fmt::format("when mark {} was posted", mark), true);
  last_mark_ = mark;
}

void LoadRegisters::buffer_detached(EmulatedDevice& device, std::uint32_t index) {
  if (!loading_ || index != 0) return;
  loading_ = false;
  check(device, "when the load ended", false);
}

void LoadRegisters::check(EmulatedDevice& device, std::string_view moment, bool loading) const {
  auto expect = [&](std::string_view name, std::uint32_t offset, std::uint32_t expected) {
    const std::uint32_t value = device.reg(offset);
    if (value != expected) {
      device.violation(fmt::format("{} {:#x} held {:#x} {}, expected {:#x}", name, offset, value, moment, expected));
    }
  };
  if (loading) expect("register", registers::HOST_INTERFACE, HOST_INTERFACE_VALUE);
  for (unsigned instance = 0; instance < INSTANCES; ++instance) {
    const std::uint32_t operational = instance < 8 ? PRIMARY_CONTROL : SECONDARY_CONTROL;
    // Instances 0 to 7 must hold their operational value throughout; instance 8, for example, must
    // move from LOADING_CONTROL to SECONDARY_CONTROL by the load's end.
    expect("exchange-buffer control register", registers::exchange_buffer(instance),
           loading && instance >= 8 ? LOADING_CONTROL : operational);
  }
  if (ccsr_before_load_) {
    // Judged against the snapshot, so a change to any bit outside CCSR_LOADING_CLEAR is reported
    // too.
    expect("CCSR register", registers::CCSR, loading ? *ccsr_before_load_ & ~CCSR_LOADING_CLEAR : *ccsr_before_load_);
  }
}

}  // namespace zor::emulator
