// A package with a prepared call and a streamed call, written, read back,
// loaded onto the emulated device and run through a session obtained from the
// runtime: each call returns what the application computed, and the device saw
// no protocol violation; the device reports each step of it, in order, to its observer.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/base/error_shape.hpp"
#include "zor/driver/testing/applications.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/device_config_file.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::runtime {
namespace {

using driver::testing::application_of;
using driver::testing::pattern;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Every output byte depends on its position, the command and every input byte.
Bytes compute(const package::HostCall& call, std::span<const std::uint8_t> input) {
  // The output runs to the furthest file end of its slices, so their listing order does not
  // matter: the ends for stream are 16, 20 and 28, giving 28 bytes. A call without outputs gives
  // an empty result.
  std::uint64_t length = 0;
  for (const auto& slice : call.outputs) length = std::max(length, slice.file_offset + slice.size);
  std::uint8_t sum = 0;
  // The sum wraps at 256, and the factor makes the order of the input count: {1, 2} gives 1 * 31 +
  // 2 = 33, while {2, 1} gives 63.
  for (std::uint8_t byte : input) sum = static_cast<std::uint8_t>(sum * 31 + byte);
  Bytes output(length);
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Input {1, 2} with command 1 has the sum 33, so the first two bytes are 1 + 33 + 1 + 0 = 35
    // and 2 + 33 + 1 + 1 = 37. A short input is reused from its start, and the test for an empty
    // one keeps the modulo from dividing by zero.
    output[i] = static_cast<std::uint8_t>((input.empty() ? 0 : input[i % input.size()]) + sum + call.command + i);
  }
  return output;
}

package::HostExchange exchange() {
  package::HostExchange exchange;
  // The trace test spells this value out in its load, start mark and session start lines, so the
  // two have to change together.
  exchange.startup_mark = 3;
  // The slices that the calls place on page 0 start at offset 32 or later, which leaves the start
  // of the page to the command.
  exchange.command_page = 0;
  exchange.command_offset = 0;
  // Each pair is a page index and its size in bytes. The slices below reach byte 160 of page 0 and
  // byte 68 of page 1, so a larger slice may need a larger page here.
  exchange.pages = {{0, 4096}, {1, 256}};
  exchange.attach_order = {0, 1};
  package::HostCall graph;  // slices apart: the prepared path
  graph.name = "graph";
  graph.command = 1;
  graph.phases = 2;
  // A slice names its page, the offset in that page, the offset in the call's file and the size:
  // {0, 32, 16, 8} puts file bytes 16 to 23 at offset 32 of page 0. The two sizes add up to 24,
  // which is why the tests invoke graph with 24 bytes.
  graph.inputs = {{1, 0, 0, 16}, {0, 32, 16, 8}};
  graph.outputs = {{0, 64, 0, 8}};
  package::HostCall stream;  // outputs over the inputs: streamed
  stream.name = "stream";
  stream.command = 2;
  // The trace test lists phases 0 to 6 for this call by hand, so a change here needs the same
  // change there.
  stream.phases = 7;
  stream.inputs = {{0, 128, 0, 16}, {0, 144, 16, 16}};
  // The third slice lies on bytes 136 to 143 of page 0, inside the first slice's 128 to 143, yet
  // goes to a different place in the file. The same page bytes therefore have to carry two
  // different pieces of output, one after the other.
  stream.outputs = {{0, 128, 0, 16}, {1, 64, 16, 4}, {0, 136, 20, 8}};
  // The values are exclusive ends into outputs: slices 0 and 1 form the first batch and slice 2
  // the second. The overlapping slices 0 and 2 must not share a batch, since one would overwrite
  // the other.
  stream.output_batch_ends = {2, 3};
  exchange.calls = {graph, stream};
  return exchange;
}

// The names become part of the recorded wait lines, which the trace test compares as text. The
// switch has no default, so a compiler that warns about unhandled enumerators can point at a newly
// added one; a value outside the enumeration ends as "?".
std::string_view purpose(driver::steps::WaitFor purpose) {
  using driver::steps::WaitFor;
  switch (purpose) {
    case WaitFor::BatchTaken: return "batch taken";
    case WaitFor::ReadyForExecuteSentinel: return "ready for execute sentinel";
    case WaitFor::ExecuteSentinel: return "execute sentinel";
    case WaitFor::InitialSync: return "initial sync";
    case WaitFor::SessionHandshake: return "session handshake";
    case WaitFor::PagesTaken: return "pages taken";
    case WaitFor::IdleBeforeHandOver: return "idle before hand-over";
    case WaitFor::PhaseHandBack: return "phase hand-back";
  }
  return "?";
}

// Keeps each step the device reports as one line.
class StepRecorder final : public driver::StepObserver {
 public:
  // There is no catch-all handler, so a step type added to the variant fails to compile until it
  // gets a line here.
  void on_step(const driver::Step& step) override {
    namespace steps = driver::steps;
    // std::visit needs one return type from all handlers. Those that return a bare literal
    // therefore declare std::string, to agree with the ones that return what fmt::format makes.
    lines.push_back(std::visit(
        Overloaded{
            [](const steps::OpenBegun&) -> std::string { return "open begun"; },
            [](const steps::OpenDone&) -> std::string { return "open done"; },
            [](const steps::InitialisationBegun&) -> std::string { return "initialisation begun"; },
            [](const steps::InitialisationDone&) -> std::string { return "initialisation done"; },
            [](const steps::ReplayBegun& s) { return fmt::format("replay begun: {} writes", s.register_writes); },
            [](const steps::ReplayDone& s) {
              return fmt::format("replay done: {} skipped", s.skipped_host_sync_writes);
            },
            [](const steps::LoadBegun& s) {
              return fmt::format("load begun: {} tiles, {} batches, mark {}", s.tile_count, s.batches, s.final_mark);
            },
            [](const steps::SecondaryLoaderInstallBegun& s) {
              return fmt::format("secondary loader install begun: {} tiles, {} bytes", s.tile_count,
                                 s.bootloader_bytes);
            },
            [](const steps::SecondaryLoaderInstalled&) -> std::string { return "secondary loader installed"; },
            [](const steps::TransportBufferSetUpBegun& s) {
              return fmt::format("transport buffer set-up begun: index {}, {:#x} bytes", s.index, s.bytes);
            },
            [](const steps::TransportBufferSetUp& s) {
              return fmt::format("transport buffer set up: index {}, {:#x} bytes", s.index, s.bytes);
            },
            [](const steps::BatchSubmitted& s) {
              return fmt::format("batch {} submitted: tile {}, {} bytes", s.batch, s.first_tile, s.transport_bytes);
            },
            [](const steps::BatchTaken& s) { return fmt::format("batch {} taken", s.batch); },
            [](const steps::ExecuteSentinelTaken&) -> std::string { return "execute sentinel taken"; },
            [](const steps::StartMarkTaken& s) { return fmt::format("start mark {} taken", s.mark); },
            [](const steps::LoadDone& s) { return fmt::format("load done: {} tiles", s.tile_count); },
            [](const steps::SessionStartBegun& s) {
              return fmt::format("session start begun: mark {}", s.startup_mark);
            },
            [](const steps::SessionStarted&) -> std::string { return "session started"; },
            [](const steps::CallBegun& s) {
              // The suffix is the one place where the trace tells the two call paths apart:
              // stream's line ends in ", streamed" and graph's ends after its phase count.
              return fmt::format("call {} begun: command {}, {} phases{}", s.call, s.command, s.phases,
                                 s.streamed ? ", streamed" : "");
            },
            [](const steps::PhaseBegun& s) { return fmt::format("{} phase {} begun", s.call, s.phase); },
            [](const steps::PhaseHandedOver& s) { return fmt::format("{} phase {} handed over", s.call, s.phase); },
            [](const steps::PhaseHandedBack& s) { return fmt::format("{} phase {} handed back", s.call, s.phase); },
            [](const steps::CallCompleted& s) {
              return fmt::format("call {} completed: {} bytes", s.call, s.output_bytes);
            },
            [](const steps::WaitBegun& s) {
              // The timeout is cast to whole milliseconds, so the text does not depend on the unit
              // the driver keeps it in: ten seconds reads "10000 ms".
              return fmt::format("wait {:#x} for {} ({}, {} ms)", s.hsp_register, s.expected, purpose(s.purpose),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout).count());
            },
            [](const steps::WaitEnded& s) {
              return fmt::format("saw {} on {:#x} ({})", s.observed, s.hsp_register, purpose(s.purpose));
            },
            [](const steps::PagesDetached& s) { return fmt::format("{} pages detached", s.pages); },
            [](const steps::TransportBufferReleased&) -> std::string { return "transport buffer released"; },
            [](const steps::ConfigurationUnmapped&) -> std::string { return "configuration unmapped"; },
            [](const steps::NodeClosed&) -> std::string { return "node closed"; },
        },
        step));
  }

  // The list is not cleared between operations and already holds the lines of the open when a test
  // body starts. A test that wants to show that a refused request reported nothing compares the
  // size before and after it.
  Lines lines;
};

// The emulator is both the platform the runtime opens its node through and the place where a test
// looks at what the device saw. A test first calls configured_application(), then loads the
// result, then takes a session from the runtime and starts it before the first invoke.
class RuntimeHostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Runtime::open(emulator.node_path(), writers::write_device_config({}), emulator, &steps);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
    // dereference runtime without checking it.
    ASSERT_TRUE(opened) << opened.error().debug();
    runtime.emplace(std::move(*opened));
  }

  // The package with both calls, written and read back; the emulated
  // application computes `compute` for it.
  package::Application configured_application() {
    // The argument is the tile count: the trace of a load of this application reports 64 tiles,
    // which fit in one batch.
    auto written = application_of(64);
    written.host_exchange = exchange();
    auto application = package::Application::read(writers::write_package(written));
    // ASSERT_TRUE returns without a value and so cannot stand in a function that returns an
    // Application.
    EXPECT_TRUE(application) << application.error().debug();
    // value() throws, failing the test, where the read failed.
    emulator.application().configure(application.value().host_exchange);
    // The device computes with the very function the tests call for their expected bytes. A
    // mismatch therefore points at the transport of input or output and not at the arithmetic.
    emulator.application().set_function(compute);
    return std::move(*application);
  }

  // Members are destroyed in reverse order, so the emulator, declared first, is still there while
  // the runtime closes its node on it.
  emulator::Emulator emulator;
  StepRecorder steps;  // outlives the runtime that reports to it
  // Being optional lets SetUp create it late and lets a test destroy it early, to see the teardown
  // or to leave a moved-to runtime on its own.
  std::optional<Runtime> runtime;
};

// The recorder collects from SetUp's open to the closing of the node, and the result is compared
// with a list put together from fixed lines and two helpers. The list holds 101 lines, and a step
// that is added, lost or moved fails the test.
TEST_F(RuntimeHostSessionTest, TheDeviceReportsEveryStepFromBringUpToTeardownInOrder) {
  const package::Application application = configured_application();
  ASSERT_TRUE(runtime->load(application, writers::write_bootloader_image(pattern(512, 8))));
  {
    // The block ends the session before the runtime goes, which is where "2 pages detached" comes
    // ahead of "configuration unmapped" in the trace.
    auto session = runtime->host_session(application);
    ASSERT_TRUE(session) << session.error().debug();
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(session->invoke("graph", pattern(24, 5)));
    ASSERT_TRUE(session->invoke("stream", pattern(32, 6)));
  }
  // Without this the last two lines would be recorded only after the comparison, when the fixture
  // is destroyed.
  runtime.reset();

  // A wait that succeeds leaves two lines, its start and the value seen. The waits in this trace
  // are all for 0 with the same timeout; they differ in register, 0x302C during the load and
  // 0x3030 during the session, and in purpose.
  const auto wait = [](std::uint32_t hsp_register, std::string_view purpose) {
    return Lines{fmt::format("wait {:#x} for 0 ({}, 10000 ms)", hsp_register, purpose),
                 fmt::format("saw 0 on {:#x} ({})", hsp_register, purpose)};
  };
  // One phase makes seven lines: begun, two for the wait before the hand-over, handed over, two
  // for the wait after it, and handed back. The 2 phases of graph give 14 lines and the 7 of
  // stream give 49.
  const auto phase = [&](std::string_view call, int index) {
    Lines lines{fmt::format("{} phase {} begun", call, index)};
    for (auto& line : wait(0x3030, "idle before hand-over")) lines.push_back(line);
    lines.push_back(fmt::format("{} phase {} handed over", call, index));
    for (auto& line : wait(0x3030, "phase hand-back")) lines.push_back(line);
    lines.push_back(fmt::format("{} phase {} handed back", call, index));
    return lines;
  };
  const std::vector<Lines> expected = {
      {"open begun", "open done", "initialisation begun", "initialisation done", "replay begun: 0 writes",
       "replay done: 0 skipped", "load begun: 64 tiles, 1 batches, mark 3",
       "secondary loader install begun: 64 tiles, 1024 bytes", "secondary loader installed",
       "transport buffer set-up begun: index 0, 0x2842000 bytes", "transport buffer set up: index 0, 0x2842000 bytes",
       "batch 0 submitted: tile 0, 1118208 bytes"},
      wait(0x302C, "batch taken"),
      {"batch 0 taken"},
      wait(0x302C, "ready for execute sentinel"),
      wait(0x302C, "execute sentinel"),
      {"execute sentinel taken"},
      wait(0x302C, "initial sync"),
      {"start mark 3 taken", "load done: 64 tiles", "transport buffer released", "session start begun: mark 3"},
      wait(0x3030, "session handshake"),
      wait(0x3030, "pages taken"),
      {"session started", "call graph begun: command 1, 2 phases"},
      phase("graph", 0),
      phase("graph", 1),
      {"call graph completed: 8 bytes", "call stream begun: command 2, 7 phases, streamed"},
      phase("stream", 0),
      phase("stream", 1),
      phase("stream", 2),
      phase("stream", 3),
      phase("stream", 4),
      phase("stream", 5),
      phase("stream", 6),
      {"call stream completed: 28 bytes", "2 pages detached", "configuration unmapped", "node closed"},
  };
  Lines all;
  // The parts are joined into one flat list so that the comparison covers the order across their
  // borders too.
  for (const Lines& part : expected) all.insert(all.end(), part.begin(), part.end());
  EXPECT_EQ(steps.lines, all);
}

TEST_F(RuntimeHostSessionTest, LoadedPackageRunsBothKindsOfCall) {
  const package::Application application = configured_application();
  // The start mark is passed explicitly here. The trace test leaves it out and still sees mark 3,
  // the package's own value.
  auto loaded = runtime->load(application, writers::write_bootloader_image(pattern(512, 8)),
                              application.host_exchange.startup_mark);
  ASSERT_TRUE(loaded) << loaded.error().debug();

  // The copy is taken before the session exists, so the two checks below show that making a
  // session changes nothing in the caller's package and that the session works from an equal
  // exchange.
  const package::HostExchange before = application.host_exchange;
  auto session = runtime->host_session(application);
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(application.host_exchange, before);
  EXPECT_EQ(session->protocol(), before);
  auto started = session->start();
  ASSERT_TRUE(started) << started.error().debug();

  // The second graph comes after a streamed call and shows that streaming over the shared pages
  // leaves the prepared path working. The loop variable is a std::string so that == compares text
  // and not pointers.
  for (const std::string name : {"graph", "stream", "graph"}) {
    SCOPED_TRACE(name);
    const auto& call = name == "graph" ? before.calls[0] : before.calls[1];
    // The length has to match the call's input slices, 24 or 32 bytes. The second argument is 5
    // for graph and 6 for stream, so both graph calls send the same input.
    const Bytes input = pattern(name == "graph" ? 24 : 32, static_cast<std::uint32_t>(name.size()));
    auto output = session->invoke(name, input);
    ASSERT_TRUE(output) << output.error().debug();
    EXPECT_EQ(*output, compute(call, input));
    // The emulator appends each call to its list, so the last entry belongs to the invoke just
    // made.
    EXPECT_EQ(emulator.application().calls().back().name, name);
    EXPECT_EQ(emulator.application().calls().back().output, *output);
  }
  EXPECT_EQ(emulator.application().calls().size(), 3u);
  // Index 1 is stream, the second of the three calls.
  EXPECT_TRUE(emulator.application().calls()[1].streamed);
  EXPECT_EQ(emulator.violations(), Lines{});
}

// A runtime moved after a session borrowed its device: the session's calls and
// its final detach still reach the device the runtime opened.
TEST_F(RuntimeHostSessionTest, MovingTheRuntimeLeavesItsSessionsWorking) {
  const package::Application application = configured_application();
  ASSERT_TRUE(runtime->load(application, writers::write_bootloader_image(pattern(512, 8))));

  std::optional<Runtime> moved;  // outlives the session, as the runtime must
  {
    auto session = runtime->host_session(application);
    ASSERT_TRUE(session) << session.error().debug();
    ASSERT_TRUE(session->start());
    // The order matters: the move comes while the session is started, and destroying the
    // moved-from runtime straight after it would close the node if that object still owned it.
    moved.emplace(std::move(*runtime));
    runtime.reset();
    const Bytes input = pattern(24, 5);
    auto output = session->invoke("graph", input);
    ASSERT_TRUE(output) << output.error().debug();
    EXPECT_EQ(*output, compute(application.host_exchange.calls[0], input));
    // One open descriptor means that the moved-from runtime closed nothing and that the move
    // opened no second node.
    EXPECT_EQ(emulator.open_descriptors(), 1u);
  }
  // The session is gone: its pages are detached; the moved runtime still holds the node.
  EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
  EXPECT_EQ(emulator.violations(), Lines{});
}

// A second open resets the device through the mailbox, as the hardware's
// bring-up does: the application the first runtime loaded is gone. Loaded
// again, a session runs as the first did; not loaded, the runtime refuses a
// session, and one made around it finds nothing that answers: its start times
// out waiting for the pages to be taken, and the device tells the host why.
TEST_F(RuntimeHostSessionTest, ASecondOpenResetsTheDeviceAndASessionNeedsALoadAgain) {
  struct Row {
    std::string name;
    bool reload;
    // Holds the whole error text; without a value the start has to succeed and a call is made as
    // well.
    std::optional<std::string> start_error;
    Lines violations;
  };
  const std::vector<Row> rows = {
      {"loaded again", true, std::nullopt, {}},
      {"not loaded again",
       false,
       "Timeout(\"HSP register 0x3030: expected 0, observed 1\")",
       {"start mark with no application running"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets an emulator of its own, so neither the violations nor the loaded state of one
    // row reach the next. The fixture's emulator and runtime take no part.
    emulator::Emulator device;
    const package::Application application = [&] {
      auto written = application_of(64);
      written.host_exchange = exchange();
      return package::Application::read(writers::write_package(written)).value();
    }();
    // What a test set on the emulator outlives the second open's reset.
    device.application().configure(application.host_exchange);
    device.application().set_function(compute);
    const auto bootloader = writers::write_bootloader_image(pattern(512, 8));
    {
      // The inner block closes the first session and then the first runtime, so the second open
      // finds no earlier user on the node.
      auto first = Runtime::open(device.node_path(), writers::write_device_config({}), device);
      ASSERT_TRUE(first) << first.error().debug();
      ASSERT_TRUE(first->load(application, bootloader, application.host_exchange.startup_mark));
      auto session = first->host_session(application);
      ASSERT_TRUE(session && session->start());
      ASSERT_TRUE(session->invoke("graph", pattern(24, 5)));
    }
    // Checked before the second open, so that the violations compared at the end of the row can
    // only stem from what follows.
    ASSERT_EQ(device.violations(), Lines{});

    auto second = Runtime::open(device.node_path(), writers::write_device_config({}), device);
    ASSERT_TRUE(second) << second.error().debug();
    // The stage and the empty tile list show that the open itself reset the device, before either
    // branch does anything to it.
    EXPECT_EQ(device.device().stage(), emulator::EmulatedDevice::Stage::Reset);
    EXPECT_EQ(device.device().written_tiles(), std::vector<std::uint32_t>{});
    if (row.reload) {
      ASSERT_TRUE(second->load(application, bootloader, application.host_exchange.startup_mark));
    }
    // The two branches get their session in different ways but share the code below. It is
    // declared after second and so is destroyed before the runtime whose device it uses.
    std::optional<driver::HostSession> session;
    if (row.reload) {
      auto made = second->host_session(application);
      ASSERT_TRUE(made) << made.error().debug();
      session.emplace(std::move(*made));
    } else {
      // The runtime knows it loaded nothing and refuses before the device is
      // touched; host code that goes around it meets the device as it is.
      ASSERT_FALSE(second->host_session(application));
      EXPECT_EQ(device.violations(), Lines{});
      // Creating a session straight from the device succeeds even with nothing loaded; the missing
      // application shows only at start().
      auto made = driver::HostSession::create(second->device(), application.host_exchange);
      ASSERT_TRUE(made) << made.error().debug();
      session.emplace(std::move(*made));
    }
    auto started = session->start();
    if (row.start_error) {
      ASSERT_FALSE(started);
      // The register stays at 1 where the host waits for 0, since no application is there to take
      // the pages.
      EXPECT_EQ(started.error().debug(), *row.start_error);
    } else {
      ASSERT_TRUE(started) << started.error().debug();
      const Bytes input = pattern(24, 6);
      // A failed invoke turns into an empty vector, which differs from the 8 bytes expected of
      // graph, so the test reports a mismatch instead of throwing.
      EXPECT_EQ(session->invoke("graph", input).value_or(Bytes{}), compute(application.host_exchange.calls[0], input));
    }
    EXPECT_EQ(device.violations(), row.violations);
  }
}

// What a test set on the device outlives the reset a second open makes; what
// the device held of the first load does not.
TEST(DeviceReset, KeepsWhatATestSetAndDropsWhatTheDeviceHeld) {
  emulator::Emulator device;
  // Bit 2 of this register is held at one. It is a test setting, so it has to read 0x4 again after
  // the reset that clears the other register checked below.
  device.device().stick_bits(0x6000, 0x4);
  device.application().set_response_delay(std::chrono::milliseconds(3));
  device.secondary_loader().set_take_time(std::chrono::milliseconds(2));
  device.set_history_limits({.records = 7});
  const package::Application application = [&] {
    auto written = application_of(64);
    written.host_exchange = exchange();
    return package::Application::read(writers::write_package(written)).value();
  }();
  {
    auto first = Runtime::open(device.node_path(), writers::write_device_config({}), device);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->load(application, writers::write_bootloader_image(pattern(512, 8))));
  }
  // These two checks prove that the load left something behind; without them the checks for
  // emptiness after the second open could pass on a device that had never held anything.
  ASSERT_FALSE(device.device().written_tiles().empty());
  ASSERT_TRUE(device.autoloader().tile_count());
  device.device().set_reg(0x5404, 0x1234);  // a register the load left set

  auto second = Runtime::open(device.node_path(), writers::write_device_config({}), device);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(device.device().stage(), emulator::EmulatedDevice::Stage::Reset);
  EXPECT_EQ(device.device().written_tiles(), std::vector<std::uint32_t>{});
  EXPECT_FALSE(device.autoloader().tile_count());
  EXPECT_TRUE(device.autoloader().bootloader().empty());
  EXPECT_TRUE(device.secondary_loader().batches().empty());
  EXPECT_FALSE(device.secondary_loader().executed());
  EXPECT_EQ(device.device().reg(0x5404), 0u);
  EXPECT_EQ(device.device().reg(0x6000), 0x4u);  // the stuck bit
  EXPECT_EQ(device.history_limits().records, 7u);
  // Work left over from the first load must not fire later and disturb the one that follows.
  EXPECT_FALSE(device.device().has_scheduled_work());

  // Loaded again, the test's delays still hold: the take time shows in the load's duration.
  const auto before = device.now();
  ASSERT_TRUE(second->load(application, writers::write_bootloader_image(pattern(512, 8))));
  // The bound is one take time for each batch and one more: a load of one batch has to last at
  // least 2 * 2 = 4 ms on the emulator's clock.
  EXPECT_GE(device.now() - before, std::chrono::milliseconds(2) * (device.secondary_loader().batches().size() + 1));
  EXPECT_EQ(device.violations(), Lines{});
}

TEST_F(RuntimeHostSessionTest, ConstructionErrorsComeWrapped) {
  package::Application application = application_of(64);
  // The sizes add up to 2^64 - 10, which still fits in 64 bits, so a check for overflow of the
  // bare sum would let them pass.
  application.host_exchange.pages = {{0, 1}, {1, std::numeric_limits<std::uint64_t>::max() - 10}};
  // The load has to come first, because a session on an empty device is refused with a different
  // error. It succeeds in spite of the page sizes, which matter only once a session is made.
  ASSERT_TRUE(runtime->load(application, writers::write_bootloader_image(pattern(512, 8))));
  auto session = runtime->host_session(application);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().debug(), "Driver(Invalid(\"host page arena is too large\"))");
}

// What the runtime refuses before the device is touched: a session on a device
// loaded with nothing, or with another package, whose application would answer
// the session's pages with whatever its own pages hold; and a load while a
// session holds the device's exchange buffers. Each leaves the runtime usable.
TEST_F(RuntimeHostSessionTest, ASessionOfAnotherPackageOrOfNoneAndALoadUnderASessionAreRefused) {
  const package::Application application = configured_application();
  package::Application other = application;
  // One changed command is the whole difference between the packages, and it is enough for the
  // runtime to treat the second as foreign.
  other.host_exchange.calls[0].command = 9;
  const Bytes bootloader = writers::write_bootloader_image(pattern(512, 8));
  // The error texts show the first 8 bytes of a digest, as 16 hex digits.
  const auto digest = [](const package::Application& app) {
    std::string text;
    for (std::size_t index = 0; index < 8; ++index) text += fmt::format("{:02x}", app.build_digest()[index]);
    return text;
  };

  const std::size_t before_load = steps.lines.size();
  auto unloaded = runtime->host_session(application);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().debug(),
            "Driver(Invalid(\"no package is loaded on this device: load one before starting a host session\"))");
  // An unchanged count shows that the refusal reported no step to the observer.
  EXPECT_EQ(steps.lines.size(), before_load);

  ASSERT_TRUE(runtime->load(application, bootloader));
  auto foreign = runtime->host_session(other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().debug(),
            fmt::format("Driver(Invalid(\"the session's package (build digest {}) is not the one loaded on this "
                        "device (build digest {})\"))",
                        digest(other), digest(application)));

  // Kept in an optional so that the session can be ended in the middle of the test, between the
  // refused load and the one that must succeed.
  std::optional<driver::HostSession> session;
  {
    auto created = runtime->host_session(application);
    ASSERT_TRUE(created) << created.error().debug();
    session.emplace(std::move(*created));
  }
  ASSERT_TRUE(session->start());
  const std::size_t before_reload = steps.lines.size();
  // The very package that is already loaded is refused too: the open session decides, not what is
  // to be loaded.
  auto reloaded = runtime->load(application, bootloader);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().debug(),
            "Driver(Invalid(\"a host session is open on this device: end it before loading a package\"))");
  EXPECT_EQ(steps.lines.size(), before_reload);
  // The refused load took nothing from the session, nor from the package loaded.
  const Bytes input = pattern(24, 5);
  auto output = session->invoke("graph", input);
  ASSERT_TRUE(output) << output.error().debug();
  EXPECT_EQ(*output, compute(application.host_exchange.calls[0], input));
  session.reset();  // its pages detached, the device free for a load
  EXPECT_TRUE(runtime->load(application, bootloader));
  // The session made here is a temporary that ends at once without being started, and it must
  // leave no violation behind.
  EXPECT_TRUE(runtime->host_session(application));
  EXPECT_EQ(emulator.violations(), Lines{});
}

}  // namespace
}  // namespace zor::runtime
