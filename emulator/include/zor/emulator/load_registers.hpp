#pragma once
// LoadRegisters: what the device expects of the registers that frame a load.
// While the secondary loader takes hand-overs (and while the application
// answers its start mark), register 0x3044 holds 0x800, exchange-buffer
// instances 0 to 7 their operational value, 8 to 15 the loading value, and the
// CCSR register its value from before the load with bits 1 and 10 clear. When
// the transport buffer (index 0) is detached the load is over: all sixteen
// instances and the CCSR register must be back in their operational state.
// Anything else is a violation.
//
// It looks only at register state at those moments, so it also runs on a
// device thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zor/emulator/device_map.hpp"
#include "zor/emulator/peripheral.hpp"

namespace zor::emulator {

namespace load_registers {
inline constexpr std::uint32_t HOST_INTERFACE_VALUE = 0x800;
inline constexpr std::uint32_t LOADING_CONTROL = 0x7FFFFFA;
inline constexpr std::uint32_t PRIMARY_CONTROL = 0x2;
inline constexpr std::uint32_t SECONDARY_CONTROL = 0x20820A;
inline constexpr std::uint32_t CCSR_LOADING_CLEAR = 0x402;
inline constexpr unsigned INSTANCES = registers::EXCHANGE_BUFFERS;
}  // namespace load_registers

class LoadRegisters final : public Peripheral {
 public:
  void load_began(EmulatedDevice& device) override;
  void step(EmulatedDevice& device) override;
  void buffer_detached(EmulatedDevice& device, std::uint32_t index) override;
  // A reset ends the load without a check: the registers it left are gone.
  void device_reset(EmulatedDevice& /*device*/) override {
    loading_ = false;
    last_mark_ = 0;
  }

  // The CCSR value the device held when the current (or last) load began.
  std::optional<std::uint32_t> ccsr_before_load() const { return ccsr_before_load_; }

 private:
  // Checks the registers against their loading or their operational state.
  void check(EmulatedDevice& device, std::string_view moment, bool loading) const;

  std::optional<std::uint32_t> ccsr_before_load_;
  bool loading_ = false;
  std::uint32_t last_mark_ = 0;
};

}  // namespace zor::emulator
