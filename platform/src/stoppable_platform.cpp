#include "zor/driver/stoppable_platform.hpp"

namespace zor::driver {

namespace {
constexpr std::chrono::hours STOPPED_STEP{24};
}

std::chrono::nanoseconds StoppablePlatform::monotonic_now() {
  if (stop_requested()) skipped_ += STOPPED_STEP;
  return inner_->monotonic_now() + skipped_;
}

void StoppablePlatform::sleep_for(std::chrono::nanoseconds duration) {
  if (!stop_requested()) inner_->sleep_for(duration);
}

}  // namespace zor::driver
