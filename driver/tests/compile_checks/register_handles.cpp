// Compiled, not run: registers are reached by their handles only. Each CHECK_<name>
// with WRONG set must not compile; the same CHECK_<name> without WRONG differs in
// the register alone and must compile, so each check fails for the right reason.
//   mark_written: a mark posted to a register that is not a mark register
//   mark_awaited: a mark awaited on a register that is not a mark register
//   raw_read:     a register read by a bare offset
//   data_handle:  a handle made at run time from an offset that data gave
//   stray_handle: a handle on an offset that is not a word of the space

#include <chrono>
#include <cstdint>

#include "zor/driver/device.hpp"
#include "zor/driver/registers.hpp"

namespace reg = zor::driver::reg;

void reach_a_register(zor::driver::Device& device, std::uint32_t offset) {
  (void)offset;
#if defined(CHECK_mark_written) && defined(WRONG)
  (void)device.write_sync_mark(reg::host_interface::REGISTER, reg::hsp::HAND_OVER);
#elif defined(CHECK_mark_written)
  (void)device.write_sync_mark(reg::hsp::ACKNOWLEDGE, reg::hsp::HAND_OVER);
#elif defined(CHECK_mark_awaited) && defined(WRONG)
  (void)device.wait_mark(reg::autoloader::control::REGISTER, 0, std::chrono::seconds(1),
                         zor::driver::steps::WaitFor::BatchTaken);
#elif defined(CHECK_mark_awaited)
  (void)device.wait_mark(reg::hsp::MARK, 0, std::chrono::seconds(1), zor::driver::steps::WaitFor::BatchTaken);
#elif defined(CHECK_raw_read) && defined(WRONG)
  (void)device.read(offset);
#elif defined(CHECK_raw_read)
  (void)device.read(reg::ccsr::REGISTER);
#elif defined(CHECK_data_handle) && defined(WRONG)
  (void)device.read(reg::Register(offset, "from data"));
#elif defined(CHECK_data_handle)
  (void)device.read(reg::Register(0x2000, "from data"));
#elif defined(CHECK_stray_handle) && defined(WRONG)
  (void)device.read(reg::Register(0x302E, "between two registers"));
#elif defined(CHECK_stray_handle)
  (void)device.read(reg::Register(0x302C, "between two registers"));
#else
#error "choose a CHECK_<name>"
#endif
}
