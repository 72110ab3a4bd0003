// The start-up handshake against the emulated running application: the exact
// register and request sequence, its events, every failure and what it leaves
// attached, a second start, and the write jitter.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_session_fixture.hpp"

namespace zor::driver {
namespace {

using namespace std::chrono_literals;
using log::Level;
using testing::Lines;
using testing::SessionTest;

constexpr char DETACH_ALL[] = "ioctl 0xed12 0x0";
constexpr char ATTACH_PAGE[] = "ioctl 0xc008ed0b ptr";

std::string detach(std::uint32_t index) { return fmt::format("ioctl 0xc008ed0c {:#x}", index); }

// Pages 0 (4096 bytes), 1 (100) and 2 (10); 2 is never attached.
package::HostExchange three_pages(std::vector<std::uint32_t> attach_order = {1, 0}) {
  package::HostExchange exchange;
  exchange.startup_mark = 0x2A;
  exchange.pages = {{0, 4096}, {1, 100}, {2, 10}};
  exchange.attach_order = std::move(attach_order);
  return exchange;
}

class HostSessionStartTest : public SessionTest {};

TEST_F(HostSessionStartTest, PerformsTheHandshakeInOrder) {
  const auto exchange = three_pages();
  run_application(exchange);
  emulator.application().set_response_delay(0ns);
  HostCallRunner session = create<HostCallRunner>(exchange);
  ASSERT_TRUE(session.start());

  EXPECT_EQ(accesses(), (Lines{
                            "store 0x3044 0x800", "store 0x302c 0x1", "load 0x302c 0x0",  // mark 1, read back
                            "load 0x302c 0x0",                                            // the mark taken
                            "load 0x3030 0x0",                                            // the application answered
                            DETACH_ALL, "store 0x3044 0x800", ATTACH_PAGE,                // page 1
                            "store 0x3044 0x800", ATTACH_PAGE,                            // page 0
                            "store 0x3030 0x1", "load 0x3030 0x0",                        // hand-over, read back
                            "load 0x3030 0x0",  // the application took the pages
                        }));
  EXPECT_EQ(std::vector<std::uint32_t>(session.attached_pages().begin(), session.attached_pages().end()),
            (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(session.attached());
  // Each page reaches the device under its index at its place in the arena; page 2 is not in the attach order.
  EXPECT_EQ(emulator.device().attached_indexes(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(emulator.device().host_buffer(1).data(), session.pages().arena.data() + 4096);
  EXPECT_EQ(emulator.device().host_buffer(1).size(), 100u);
  EXPECT_EQ(emulator.device().host_buffer(0).data(), session.pages().arena.data());
  EXPECT_EQ(emulator.application().taken_pages(), (std::vector<std::uint32_t>{0, 1}));

  EXPECT_EQ(events.with_message("starting host exchange session").at(0).number("startup_mark"), 0x2Au);
  EXPECT_EQ(events.with_message("attaching host exchange pages").at(0).number("pages"), 2u);
  ASSERT_EQ(events.with_message("host exchange session started").size(), 1u);
  EXPECT_TRUE(events.with_message("host exchange session started")[0].fields.empty());
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.target, "zor_driver");
    if (event.level == Level::Info) continue;
    EXPECT_NE(event.message, "delaying host synchronization write");
  }

  // Destruction detaches the pages, last attached first.
  emulator.clear_log();
  { HostCallRunner gone = std::move(session); }
  EXPECT_EQ(accesses(), (Lines{detach(0), detach(1)}));
  EXPECT_TRUE(emulator.device().attached_indexes().empty());
}

TEST_F(HostSessionStartTest, EmptyAttachOrderStillShakesHands) {
  const auto exchange = three_pages({});
  run_application(exchange);
  emulator.application().set_response_delay(0ns);
  HostSession session = create(exchange);
  ASSERT_TRUE(session.start());
  EXPECT_EQ(accesses(),
            (Lines{"store 0x3044 0x800", "store 0x302c 0x1", "load 0x302c 0x0", "load 0x302c 0x0", "load 0x3030 0x0",
                   DETACH_ALL, "store 0x3030 0x1", "load 0x3030 0x0", "load 0x3030 0x0"}));
  EXPECT_EQ(events.with_message("attaching host exchange pages").at(0).number("pages"), 0u);
  EXPECT_TRUE(session.attached());
}

TEST_F(HostSessionStartTest, WaitsForTheApplicationToTakeThePages) {
  const auto exchange = three_pages();
  run_application(exchange);
  emulator.application().set_response_delay(5ms);
  HostSession session = create(exchange);
  const auto before = emulator.now();
  ASSERT_TRUE(session.start());
  EXPECT_GE(emulator.now() - before, 5ms);
  EXPECT_LT(emulator.now() - before, 6ms);
}

TEST_F(HostSessionStartTest, FailuresReturnTheirErrorAndLeaveWhatTheySay) {
  struct Row {
    std::string name;
    std::vector<std::uint32_t> attach_order;
    std::function<void(emulator::Emulator&)> arrange;
    DriverError error;
    std::vector<std::uint32_t> recorded;  // attached_pages afterwards
    Lines requests;                       // kernel-driver requests of start, in order
    Lines violations = {};                // what the device saw
  };
  const std::vector<Row> rows = {
      {"no answer to the mark",
       {1, 0},
       [](emulator::Emulator& e) {
         e.device().set_stage(emulator::EmulatedDevice::Stage::Reset);
         e.device().set_reg(0x3030, 1);
       },
       DriverError::timeout("HSP register 0x3030: expected 0, observed 1"),
       {},
       {},
       {"start mark with no application running"}},
      {"detaching every buffer fails",
       {1, 0},
       [](emulator::Emulator& e) { e.faults().requests[emulator::requests::DETACH_ALL_BUFFERS] = EIO; },
       DriverError::io("detach all host buffers", EIO),
       {},
       {DETACH_ALL}},
      {"page missing from the arena",
       {1, 9, 0},
       [](emulator::Emulator&) {},
       DriverError::invalid("missing host page 9"),
       {1},
       {DETACH_ALL, ATTACH_PAGE}},
      // Page 2 is empty: its attach fails, and pages 0 and 1 are detached again, last first.
      {"third attach fails",
       {1, 0, 3},
       [](emulator::Emulator&) {},
       DriverError::invalid("empty host buffer"),
       {},
       {DETACH_ALL, ATTACH_PAGE, ATTACH_PAGE, detach(0), detach(1)}},
      {"attach request refused",
       {1, 0},
       [](emulator::Emulator& e) { e.faults().requests[emulator::requests::ATTACH_BUFFER] = ENOSPC; },
       DriverError::io("attach host buffer", ENOSPC),
       {},
       {DETACH_ALL, ATTACH_PAGE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator::Emulator fresh;
    auto opened = Device::open(fresh.node_path(), fresh).value_or(nullptr);
    ASSERT_TRUE(opened);
    auto exchange = three_pages(row.attach_order);
    exchange.pages.push_back({3, 0});
    fresh.application().configure(exchange);
    fresh.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    fresh.device().run();
    row.arrange(fresh);
    fresh.clear_log();
    {
      auto session = HostSession::create(*opened, exchange);
      ASSERT_TRUE(session);
      auto started = session->start();
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), row.error);
      EXPECT_EQ(std::vector<std::uint32_t>(session->attached_pages().begin(), session->attached_pages().end()),
                row.recorded);
      EXPECT_FALSE(session->attached());
      EXPECT_EQ(emulator::describe(fresh.log(), {emulator::Access::Kind::Ioctl}), row.requests);
      fresh.clear_log();
    }
    // Whatever stayed recorded is detached when the session goes.
    Lines detached;
    for (auto it = row.recorded.rbegin(); it != row.recorded.rend(); ++it) detached.push_back(detach(*it));
    EXPECT_EQ(emulator::describe(fresh.log(), {emulator::Access::Kind::Ioctl}), detached);
    EXPECT_EQ(fresh.violations(), row.violations);
  }
}

TEST_F(HostSessionStartTest, ASecondStartIsRefusedAndTheSessionStaysAttached) {
  const auto exchange = three_pages();
  run_application(exchange);
  HostSession session = create(exchange);
  ASSERT_TRUE(session.start());
  emulator.clear_log();
  auto again = session.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), DriverError::invalid("host session already started"));
  EXPECT_EQ(accesses(), Lines{});
  EXPECT_TRUE(session.attached());
}

// Two sessions on one device share the page indexes: if a newer one could
// start, the older one's end would detach the newer one's pages, whose next
// call would then return whatever the output pages held as success.
TEST_F(HostSessionStartTest, OneSessionPerDeviceAtATime) {
  const auto exchange = three_pages();
  run_application(exchange);
  std::optional<HostSession> older(create(exchange));
  HostSession newer = create(exchange);
  ASSERT_TRUE(older->start());
  emulator.clear_log();
  auto refused = newer.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DriverError::invalid("another host session is started on this device"));
  EXPECT_EQ(accesses(), Lines{});

  // Moving the started session keeps the device's claim with it.
  HostSession moved = std::move(*older);
  older.reset();
  EXPECT_FALSE(newer.start());
  EXPECT_TRUE(device->session_claimed());
  EXPECT_TRUE(moved.attached());
  EXPECT_EQ(emulator.device().attached_indexes().size(), 2u);
}

// The device stays claimed from a session's first start until that session
// goes, whether the start succeeded or not; then the next session may start.
TEST_F(HostSessionStartTest, TheDeviceIsClaimedUntilTheSessionThatClaimedItGoes) {
  const auto exchange = three_pages();
  struct Row {
    std::string name;
    std::function<void(emulator::Emulator&)> arrange;
    bool first_starts;
  };
  const std::vector<Row> rows = {
      {"a started session", [](emulator::Emulator&) {}, true},
      {"a session whose start failed",
       [](emulator::Emulator& e) { e.faults().requests[emulator::requests::DETACH_ALL_BUFFERS] = EIO; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator::Emulator fresh;
    auto opened = Device::open(fresh.node_path(), fresh).value_or(nullptr);
    ASSERT_TRUE(opened);
    fresh.application().configure(exchange);
    fresh.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    fresh.device().run();
    row.arrange(fresh);
    std::optional<HostSession> first(HostSession::create(*opened, exchange).value());
    EXPECT_EQ(static_cast<bool>(first->start()), row.first_starts);
    fresh.faults().requests.clear();

    HostSession second = HostSession::create(*opened, exchange).value();
    fresh.clear_log();
    auto refused = second.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DriverError::invalid("another host session is started on this device"));
    EXPECT_EQ(emulator::describe(fresh.log()), Lines{});
    EXPECT_TRUE(opened->session_claimed());

    first.reset();
    EXPECT_FALSE(opened->session_claimed());
    auto started = second.start();
    EXPECT_TRUE(started) << started.error().debug();
    EXPECT_TRUE(second.attached());
  }
}

// The application takes the pages but confirms too late: the session keeps
// its pages attached (the application may be using them) and is not marked
// started, so the caller may start it again once the application answers.
TEST_F(HostSessionStartTest, ATimeOutOfTheFinalWaitLeavesThePagesAttachedAndTheSessionRetryable) {
  const auto exchange = three_pages();
  run_application(exchange);
  emulator.application().set_response_delay(11s);
  HostSession session = create(exchange);
  auto started = session.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), DriverError::timeout("HSP register 0x3030: expected 0, observed 1"));
  EXPECT_TRUE(session.attached());
  EXPECT_EQ(emulator.device().attached_indexes(), (std::vector<std::uint32_t>{0, 1}));

  emulator.advance(2s);  // the late confirmation arrives
  emulator.application().set_response_delay(0ns);
  auto again = session.start();
  EXPECT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(HostSessionStartTest, AttachingAgainKeepsOneRecordPerPage) {
  const auto exchange = three_pages();
  run_application(exchange);
  HostCallRunner session = create<HostCallRunner>(exchange);
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.attach());
  EXPECT_EQ(std::vector<std::uint32_t>(session.attached_pages().begin(), session.attached_pages().end()),
            (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(session.attached());
  // The application took its pages at the start: attached again, they are pages it never takes.
  expected_violations = {
      "host page 1 attached between calls, expected attaches only between a start mark and the pages' hand-over",
      "host page 0 attached between calls, expected attaches only between a start mark and the pages' hand-over"};
}

TEST_F(HostSessionStartTest, JitterDelaysEveryHspWriteWithinItsBound) {
  const auto exchange = three_pages();
  run_application(exchange);
  emulator.application().set_response_delay(0ns);
  HostCallRunner session = create<HostCallRunner>(exchange);
  session.set_write_jitter(7, 0ns);
  ASSERT_TRUE(session.start());
  // A zero bound keeps the jitter: the mark and the hand-over each draw 0.
  const auto delays = events.with_message("delaying host synchronization write");
  ASSERT_EQ(delays.size(), 2u);
  for (const auto& event : delays) {
    EXPECT_EQ(event.level, Level::Trace);
    EXPECT_EQ(event.number("delay_micros"), 0u);
  }
  EXPECT_EQ(events.messages()[1], "delaying host synchronization write");  // before the mark

  session.set_write_jitter(42, 1500us);
  events.clear();
  std::uint64_t lowest = ~std::uint64_t{0}, highest = 0, total = 0;
  const auto before = emulator.now();
  for (int i = 0; i < 20000; ++i) session.delay_host_write();
  for (const auto& event : events.with_message("delaying host synchronization write")) {
    const std::uint64_t delay = *event.number("delay_micros");
    lowest = std::min(lowest, delay);
    highest = std::max(highest, delay);
    total += delay;
  }
  EXPECT_EQ(lowest, 0u);
  EXPECT_EQ(highest, 1500u);
  // The host really sleeps for what it draws.
  EXPECT_EQ(emulator.now() - before, std::chrono::microseconds(total));

  // The seed decides the draws.
  auto draws = [&](std::uint64_t seed) {
    session.set_write_jitter(seed, 1500us);
    events.clear();
    for (int i = 0; i < 8; ++i) session.delay_host_write();
    std::vector<std::uint64_t> values;
    for (const auto& event : events.events()) values.push_back(*event.number("delay_micros"));
    return values;
  };
  EXPECT_EQ(draws(1), draws(1));
  EXPECT_NE(draws(1), draws(2));

  session.clear_write_jitter();
  events.clear();
  session.delay_host_write();
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace zor::driver
