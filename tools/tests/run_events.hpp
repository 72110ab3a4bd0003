#pragma once
// Feeds the tools' observers typed steps by hand, as a device would report them.

#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "zor/driver/steps.hpp"

namespace zor::tools::testing {

namespace steps = driver::steps;
using steps::WaitFor;

inline void feed(driver::StepObserver& observer, std::initializer_list<driver::Step> steps) {
  for (const driver::Step& step : steps) observer.on_step(step);
}

inline steps::WaitBegun wait_begun(std::uint32_t hsp_register, WaitFor purpose) {
  return {hsp_register, 0, std::chrono::seconds(10), purpose};
}

// A wait on `hsp_register` that sees its mark.
inline void waited(driver::StepObserver& observer, std::uint32_t hsp_register, WaitFor purpose) {
  feed(observer, {wait_begun(hsp_register, purpose), steps::WaitEnded{hsp_register, 0, purpose}});
}

// One phase of `call` as the driver runs it: the device idle, the hand-over, the hand-back.
inline void phase(driver::StepObserver& observer, std::string_view call, std::uint32_t index) {
  constexpr std::uint32_t ACKNOWLEDGE = 0x3030;
  observer.on_step(steps::PhaseBegun{call, index});
  waited(observer, ACKNOWLEDGE, WaitFor::IdleBeforeHandOver);
  observer.on_step(steps::PhaseHandedOver{call, index});
  waited(observer, ACKNOWLEDGE, WaitFor::PhaseHandBack);
  observer.on_step(steps::PhaseHandedBack{call, index});
}

}  // namespace zor::tools::testing
