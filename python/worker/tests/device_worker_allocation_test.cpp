// The Python module's per-call path below the interpreter allocates nothing
// once warm: a hand-off to the device thread, and a call into the caller's
// buffer handed to it as the module hands it (a borrowed task that runs the
// session's call and reports back through the submitter's stack). Every
// allocation of the process is counted, so the device's side is kept out:
// the platform answers each hand-over itself and no event sink is installed.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "device_worker.hpp"
#include "function_ref.hpp"
#include "zor/base/testing/allocation_count.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/testing/instant_hand_over_platform.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::python {
namespace {

TEST(DeviceWorkerAllocation, AHandOffAllocatesNothing) {
  DeviceWorker worker;
  int runs = 0;
  worker.run([&] { ++runs; });
  const std::size_t before = allocation_count::made();
  for (int i = 0; i < 1000; ++i) worker.run([&] { ++runs; });
  EXPECT_EQ(allocation_count::made() - before, 0u);
  EXPECT_EQ(runs, 1001);
}

// One page: the command word, then 64 bytes in, then 64 bytes out.
package::HostExchange one_small_call() {
  package::HostCall call;
  call.name = "call";
  call.command = 7;
  call.phases = 1;
  call.inputs = {{0, 4096, 0, 64}};
  call.outputs = {{0, 4096 + 64, 0, 64}};
  package::HostExchange exchange;
  exchange.startup_mark = 0x2A;
  exchange.pages = {{0, 4096 + 128}};
  exchange.attach_order = {0};
  exchange.calls = {call};
  return exchange;
}

// What the module's session does per call: the work borrowed as a FunctionRef,
// run on the worker, its error handed back through the caller's stack.
std::optional<driver::DriverError> call_on_worker(DeviceWorker& worker, driver::HostSession& session,
                                                  std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  std::optional<driver::DriverError> failure;
  const auto work = [&](driver::HostSession& on) -> std::optional<driver::DriverError> {
    if (auto called = on.invoke_into("call", input, output); !called) return called.error();
    return std::nullopt;
  };
  const FunctionRef<std::optional<driver::DriverError>(driver::HostSession&)> borrowed(work);
  worker.run([&] { failure = borrowed(session); });
  return failure;
}

TEST(DeviceWorkerAllocation, ACallHandedToTheWorkerAllocatesNothingOnceWarm) {
  const auto exchange = one_small_call();
  emulator::Emulator emulator;
  driver::testing::InstantHandOverPlatform platform(emulator);
  emulator.application().configure(exchange);
  emulator.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
  emulator.device().run();
  DeviceWorker worker;
  // The device is opened and used on the worker alone, as the module does.
  std::unique_ptr<driver::Device> device;
  std::optional<driver::HostSession> session;
  worker.run([&] {
    auto opened = driver::Device::open(emulator.node_path(), platform);
    if (!opened) return;
    device = std::move(*opened);
    auto created = driver::HostSession::create(*device, exchange);
    if (!created || !created->start()) return;
    session.emplace(std::move(*created));
  });
  ASSERT_TRUE(session.has_value());
  platform.answer_hand_overs(true);

  std::vector<std::uint8_t> input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> output(64, 0xEE);
  ASSERT_FALSE(call_on_worker(worker, *session, input, output).has_value());

  const std::size_t before = allocation_count::made();
  bool failed = false;
  for (int i = 0; i < 100; ++i) failed = call_on_worker(worker, *session, input, output).has_value() || failed;
  EXPECT_EQ(allocation_count::made() - before, 0u);
  EXPECT_FALSE(failed);
  worker.run([&] {
    session.reset();
    device.reset();
  });
  EXPECT_TRUE(emulator.violations().empty());
}

}  // namespace
}  // namespace zor::python
