#include "zor/driver/stoppable_platform.hpp"

namespace zor::driver {

std::chrono::nanoseconds StoppablePlatform::monotonic_now() {
  // The end of the clock's range lies past every deadline, a wait's without one
  // included, and reading it again and again moves nothing that could overflow.
  if (stop_requested()) return std::chrono::nanoseconds::max();
  return inner_->monotonic_now();
}

void StoppablePlatform::sleep_for(std::chrono::nanoseconds duration) {
  if (!stop_requested()) inner_->sleep_for(duration);
}

}  // namespace zor::driver
