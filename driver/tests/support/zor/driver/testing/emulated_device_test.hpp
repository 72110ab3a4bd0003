#pragma once
// Fixture: a Device opened on an in-process emulated device. The access log and
// the captured events are cleared after the open, so a test sees only its own.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"

namespace zor::driver::testing {

class EmulatedDeviceTest : public ::testing::Test {
 protected:
  using Lines = std::vector<std::string>;

  void SetUp() override {
    auto opened = Device::open(emulator.node_path(), emulator);
    ASSERT_TRUE(opened) << opened.error().debug();
    device = std::move(*opened);
    emulator.clear_log();
    events.clear();
  }

  // Every access the host made since the open, described.
  Lines accesses() const { return emulator::describe(emulator.log()); }

  emulator::Emulator emulator;
  std::unique_ptr<Device> device;
  log::CapturingSink events;
};

}  // namespace zor::driver::testing
