#pragma once
// Test fixture for host-exchange sessions: an emulated device opened through a
// Device, whose running application can be started directly (no load), and
// small builders for host-exchange descriptions and what their calls compute.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_call_runner.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/testing/emulated_device_test.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"

namespace zor::driver::testing {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

inline package::HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset,
                                std::uint64_t size) {
  return package::HostSlice{page, page_offset, file_offset, size};
}

inline package::HostCall call(std::string name, std::uint32_t command, std::uint32_t phases,
                              std::vector<package::HostSlice> inputs, std::vector<package::HostSlice> outputs) {
  package::HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = phases;
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

// One page of `size` bytes, index 0, attached, with the command word at its start.
inline package::HostExchange one_page(std::vector<package::HostCall> calls, std::uint64_t size = 4096) {
  package::HostExchange exchange;
  exchange.startup_mark = 0x2A;
  exchange.pages = {{0, size}};
  exchange.attach_order = {0};
  exchange.calls = std::move(calls);
  return exchange;
}

// The reference call: graph, command 7, one phase, 8 bytes in at 16, 4 out at 64.
inline package::HostExchange reference_call_exchange() {
  return one_page({call("graph", 7, 1, {slice(0, 16, 0, 8)}, {slice(0, 64, 0, 4)})});
}

inline std::uint64_t image_end(const std::vector<package::HostSlice>& slices) {
  std::uint64_t end = 0;
  for (const auto& s : slices) end = std::max(end, s.file_offset + s.size);
  return end;
}

// What the test application computes: every output byte depends on the
// command, its position and every input byte.
inline Bytes compute(const package::HostCall& call, std::span<const std::uint8_t> input) {
  std::uint8_t sum = 0;
  for (std::uint8_t byte : input) sum = static_cast<std::uint8_t>(sum * 31 + byte);
  Bytes output(image_end(call.outputs));
  for (std::size_t i = 0; i < output.size(); ++i) {
    const std::uint8_t in = input.empty() ? 0 : input[(i * 7) % input.size()];
    output[i] = static_cast<std::uint8_t>(in + sum + call.command + 3 * i);
  }
  return output;
}

inline Bytes counting(std::size_t size, std::uint8_t first = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

class SessionTest : public testing::EmulatedDeviceTest {
 protected:
  void TearDown() override { EXPECT_EQ(emulator.violations(), expected_violations); }

  // What the device must have seen of the test's host; none by default.
  Lines expected_violations;

  // The application runs with this description and computes `compute`.
  void run_application(const package::HostExchange& exchange) {
    emulator.application().configure(exchange);
    emulator.application().set_function(compute);
    emulator.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    emulator.device().run();
  }

  // A HostSession, or with Session = HostCallRunner its engine, for a test that
  // looks inside a call.
  template <typename Session = HostSession>
  Session create(const package::HostExchange& exchange) {
    auto session = Session::create(*device, exchange);
    EXPECT_TRUE(session) << session.error().debug();
    return std::move(*session);
  }

  // A started session on a running application, with the log and events cleared.
  template <typename Session = HostSession>
  Session started(const package::HostExchange& exchange) {
    run_application(exchange);
    Session session = create<Session>(exchange);
    auto result = session.start();
    EXPECT_TRUE(result) << result.error().debug();
    emulator.clear_log();
    events.clear();
    return session;
  }

  // The arena bytes [first, first + size).
  static Bytes arena(const HostCallRunner& session, std::size_t first, std::size_t size) {
    auto bytes = session.pages().arena.bytes().subspan(first, size);
    return Bytes(bytes.begin(), bytes.end());
  }

  Lines stores_to(std::uint32_t offset) const {
    Lines lines;
    for (const auto& access : emulator.log()) {
      if (access.kind == emulator::Access::Kind::Store && access.offset == offset) lines.push_back(access.describe());
    }
    return lines;
  }
};

}  // namespace zor::driver::testing
