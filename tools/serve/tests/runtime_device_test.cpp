// The dispatcher over real sessions: each device an emulated one on a virtual
// clock, used only from its worker thread, answering the sample package's calls.

#include "runtime_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::serve {
namespace {

using namespace std::chrono_literals;

// A call submitted now, answered through the future.
struct Pending {
  // The device's output lands here, so the buffer has to stay in place until the answer arrives.
  std::vector<std::uint8_t> output;
  std::promise<std::string> answered;
  // Initialised from answered, so it must be declared after it.
  std::future<std::string> answer = answered.get_future();
};

// Sends one call and gathers each outcome in one future: the device's name on success, the error's
// debug text on failure. The Pending lives on the heap because the callback and the output refer
// to it after this function returns; the caller must keep it until the answer is in.
std::unique_ptr<Pending> submit(Dispatcher& dispatcher, const writers::SampleCall& call) {
  auto pending = std::make_unique<Pending>();
  // Sized before submitting, as the call gets this buffer to write into and a later resize could
  // move it.
  pending->output.resize(call.expected_output.size());
  auto submitted = dispatcher.submit(
      {call.name, call.input, pending->output, std::nullopt, [at = pending.get()](Result<std::string_view> device) {
         // The name arrives as a view and is copied into a string, so that it can be read after
         // the callback ends.
         at->answered.set_value(device ? std::string(*device) : device.error().debug());
       }});
  // A refused submission is reported through the same future, so a test waiting on it does not
  // hang.
  if (!submitted) pending->answered.set_value(submitted.error().debug());
  return pending;
}

class RuntimeDevices : public ::testing::Test {
 protected:
  RuntimeDevices() {
    auto sample = writers::make_sample_set();
    // Copied while the sample is whole; the next line moves its other parts away.
    calls_ = sample.calls;
    package_ = {std::move(sample.application), std::move(sample.bootloader), std::move(sample.configuration)};
  }
  // With virtual timing a delay passes on the emulator's own clock, so a test can provoke a
  // timeout without sitting through it.
  std::unique_ptr<emulator::Emulator> emulated(const std::string& node) {
    return std::make_unique<emulator::Emulator>(node, emulator::Timing::Virtual);
  }

  std::vector<writers::SampleCall> calls_;
  ServedPackage package_;
};

// Sends the calls through two devices and compares each output with the sample's. The emulators
// are made outside the inner block so that they can be inspected once the sessions are gone.
TEST_F(RuntimeDevices, AnswerEveryCallOfThePackageAsTheSessionGivesIt) {
  auto zor0 = emulated("/dev/zor0");
  auto zor1 = emulated("/dev/zor1");
  {
    std::vector<std::unique_ptr<ServingDevice>> devices;
    devices.push_back(std::make_unique<RuntimeDevice>("/dev/zor0", *zor0, package_));
    devices.push_back(std::make_unique<RuntimeDevice>("/dev/zor1", *zor1, package_));
    Dispatcher dispatcher(std::move(devices), {});
    ASSERT_TRUE(dispatcher.wait_started());
    ASSERT_TRUE(dispatcher.ready());
    // Repeated rounds show that a session goes on giving right answers after its first calls.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::unique_ptr<Pending>> pending;
      // Each call of the round is submitted before the first answer is awaited, so both devices
      // can be at work together.
      for (const auto& call : calls_) pending.push_back(submit(dispatcher, call));
      for (std::size_t index = 0; index < calls_.size(); ++index) {
        const std::string device = pending[index]->answer.get();
        // Which device takes a call depends on which is free, so either name is right.
        EXPECT_TRUE(device == "/dev/zor0" || device == "/dev/zor1") << device;
        EXPECT_EQ(pending[index]->output, calls_[index].expected_output) << calls_[index].name;
      }
    }
    dispatcher.close();
  }
  // Nothing may be left behind once the dispatcher is gone: no protocol violations, open
  // descriptors or mapped buffers.
  for (const auto* device : {zor0.get(), zor1.get()}) {
    EXPECT_EQ(device->violations(), std::vector<std::string>{}) << device->node_path();
    EXPECT_EQ(device->open_descriptors(), 0U) << "closed on its worker";
    EXPECT_EQ(device->buffer_mappings(), 0U);
  }
}

// One device hangs in its first phase while the other works. The hung call has to fail by name,
// and the server has to carry on with the device that is left.
TEST_F(RuntimeDevices, ACallThatTimesOutFailsWithTheDevicesNameAndTakesOnlyThatDeviceOut) {
  auto zor0 = emulated("/dev/zor0");
  auto zor1 = emulated("/dev/zor1");
  // zor1's first phase is never answered in time.
  zor1->application().delay_phase(0, std::chrono::hours(1));
  std::vector<std::unique_ptr<ServingDevice>> devices;
  devices.push_back(std::make_unique<RuntimeDevice>("/dev/zor0", *zor0, package_));
  devices.push_back(std::make_unique<RuntimeDevice>("/dev/zor1", *zor1, package_));
  Dispatcher dispatcher(std::move(devices), {});
  ASSERT_TRUE(dispatcher.wait_started());
  // Two at once: the second finds zor0 busy and goes to zor1.
  const auto first = submit(dispatcher, calls_[0]);
  const auto second = submit(dispatcher, calls_[0]);
  EXPECT_EQ(first->answer.get(), "/dev/zor0");
  EXPECT_EQ(first->output, calls_[0].expected_output);
  // Only the start of the text is compared; what follows the colon is the detail of the failure.
  const std::string failed = second->answer.get();
  EXPECT_TRUE(failed.starts_with(R"(Internal("device /dev/zor1 failed the call: )")) << failed;
  // The 60 seconds are an upper bound: drain must report that the work ended before then.
  EXPECT_TRUE(dispatcher.drain(Clock::now() + 60s));
  EXPECT_EQ(dispatcher.devices_left(), 1U);
  EXPECT_TRUE(dispatcher.ready());
  // With zor1 out, calls can go only to zor0, which must be unharmed by its neighbour's failure.
  for (int round = 0; round < 2; ++round) {
    const auto next = submit(dispatcher, calls_[0]);
    EXPECT_EQ(next->answer.get(), "/dev/zor0");
    EXPECT_EQ(next->output, calls_[0].expected_output);
  }
  // Closed before the emulators are read, so that the devices' cleanup is done by then.
  dispatcher.close();
  EXPECT_EQ(zor0->violations(), std::vector<std::string>{});
  EXPECT_EQ(zor1->open_descriptors(), 0U) << "the failed device is still cleaned up";
}

// The node asked for is not the one emulated, so the start fails. The error has to name the node
// and the step, and the dispatcher must not count as ready.
TEST_F(RuntimeDevices, ADeviceThatCannotStartIsNamedWithItsStep) {
  auto zor0 = emulated("/dev/zor0");
  std::vector<std::unique_ptr<ServingDevice>> devices;
  // The emulator answers /dev/zor0 only.
  devices.push_back(std::make_unique<RuntimeDevice>("/dev/zor7", *zor0, package_));
  Dispatcher dispatcher(std::move(devices), {});
  const auto started = dispatcher.wait_started();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("/dev/zor7: bring-up: ")) << started.error();
  EXPECT_FALSE(dispatcher.ready());
}

}  // namespace
}  // namespace zor::serve
