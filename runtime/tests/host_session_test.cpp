// A package with a prepared call and a streamed call, written, read back,
// loaded onto the emulated device and run through a session obtained from the
// runtime: each call returns what the application computed, and the device saw
// no protocol violation.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zor/driver/testing/applications.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/support/bootloader_image.hpp"
#include "zor/support/device_config_file.hpp"
#include "zor/support/package_writer.hpp"

namespace zor::runtime {
namespace {

using driver::testing::application_of;
using driver::testing::pattern;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Every output byte depends on its position, the command and every input byte.
Bytes compute(const package::HostCall& call, std::span<const std::uint8_t> input) {
  std::uint64_t length = 0;
  for (const auto& slice : call.outputs) length = std::max(length, slice.file_offset + slice.size);
  std::uint8_t sum = 0;
  for (std::uint8_t byte : input) sum = static_cast<std::uint8_t>(sum * 31 + byte);
  Bytes output(length);
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = static_cast<std::uint8_t>((input.empty() ? 0 : input[i % input.size()]) + sum + call.command + i);
  }
  return output;
}

package::HostExchange exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = 3;
  exchange.command_page = 0;
  exchange.command_offset = 0;
  exchange.pages = {{0, 4096}, {1, 256}};
  exchange.attach_order = {0, 1};
  package::HostCall graph;  // slices apart: the prepared path
  graph.name = "graph";
  graph.command = 1;
  graph.phases = 2;
  graph.inputs = {{1, 0, 0, 16}, {0, 32, 16, 8}};
  graph.outputs = {{0, 64, 0, 8}};
  package::HostCall stream;  // outputs over the inputs: streamed
  stream.name = "stream";
  stream.command = 2;
  stream.phases = 7;
  stream.inputs = {{0, 128, 0, 16}, {0, 144, 16, 16}};
  stream.outputs = {{0, 128, 0, 16}, {1, 64, 16, 4}, {0, 136, 20, 8}};
  stream.output_batch_ends = {2, 3};
  exchange.calls = {graph, stream};
  return exchange;
}

class RuntimeHostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Runtime::open(emulator.node_path(), support::write_device_config({}), emulator);
    ASSERT_TRUE(opened) << opened.error().debug();
    runtime.emplace(std::move(*opened));
  }

  // The package with both calls, written and read back; the emulated
  // application computes `compute` for it.
  package::Application configured_application() {
    auto written = application_of(64);
    written.host_exchange = exchange();
    auto application = package::Application::read(support::write_package(written));
    EXPECT_TRUE(application) << application.error().debug();
    // value() throws, failing the test, where the read failed.
    emulator.application().configure(application.value().host_exchange);
    emulator.application().set_function(compute);
    return std::move(*application);
  }

  emulator::Emulator emulator;
  std::optional<Runtime> runtime;
};

TEST_F(RuntimeHostSessionTest, LoadedPackageRunsBothKindsOfCall) {
  const package::Application application = configured_application();
  auto loaded = runtime->load(application, support::write_bootloader_image(pattern(512, 8)),
                              application.host_exchange.startup_mark);
  ASSERT_TRUE(loaded) << loaded.error().debug();

  const package::HostExchange before = application.host_exchange;
  auto session = runtime->host_session(application);
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(application.host_exchange, before);
  EXPECT_EQ(session->protocol(), before);
  auto started = session->start();
  ASSERT_TRUE(started) << started.error().debug();

  for (const std::string name : {"graph", "stream", "graph"}) {
    SCOPED_TRACE(name);
    const auto& call = name == "graph" ? before.calls[0] : before.calls[1];
    const Bytes input = pattern(name == "graph" ? 24 : 32, static_cast<std::uint32_t>(name.size()));
    auto output = session->invoke(name, input);
    ASSERT_TRUE(output) << output.error().debug();
    EXPECT_EQ(*output, compute(call, input));
    EXPECT_EQ(emulator.application().calls().back().name, name);
    EXPECT_EQ(emulator.application().calls().back().output, *output);
  }
  EXPECT_EQ(emulator.application().calls().size(), 3u);
  EXPECT_TRUE(emulator.application().calls()[1].streamed);
  EXPECT_EQ(emulator.violations(), Lines{});
}

// A runtime moved after a session borrowed its device: the session's calls and
// its final detach still reach the device the runtime opened.
TEST_F(RuntimeHostSessionTest, MovingTheRuntimeLeavesItsSessionsWorking) {
  const package::Application application = configured_application();
  ASSERT_TRUE(runtime->load(application, support::write_bootloader_image(pattern(512, 8))));

  std::optional<Runtime> moved;  // outlives the session, as the runtime must
  {
    auto session = runtime->host_session(application);
    ASSERT_TRUE(session) << session.error().debug();
    ASSERT_TRUE(session->start());
    moved.emplace(std::move(*runtime));
    runtime.reset();
    const Bytes input = pattern(24, 5);
    auto output = session->invoke("graph", input);
    ASSERT_TRUE(output) << output.error().debug();
    EXPECT_EQ(*output, compute(application.host_exchange.calls[0], input));
    EXPECT_EQ(emulator.open_descriptors(), 1u);
  }
  // The session is gone: its pages are detached; the moved runtime still holds the node.
  EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(RuntimeHostSessionTest, ConstructionErrorsComeWrapped) {
  package::Application application;
  application.host_exchange.pages = {{0, 1}, {1, std::numeric_limits<std::uint64_t>::max() - 10}};
  auto session = runtime->host_session(application);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().debug(), "Driver(Invalid(\"host page arena is too large\"))");
}

}  // namespace
}  // namespace zor::runtime
