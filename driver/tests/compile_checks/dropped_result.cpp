// Compiled, not run: a fallible call whose result is dropped must not compile
// in the warning-free build. With KEEP_RESULT the same call, its result
// explicitly discarded, must compile, so the check fails for the right reason.

#include "zor/driver/device.hpp"

void write_and_forget(zor::driver::Device& device) {
#ifdef KEEP_RESULT
  (void)device.write(zor::driver::reg::ccsr::REGISTER, 0);
#else
  device.write(zor::driver::reg::ccsr::REGISTER, 0);
#endif
}
