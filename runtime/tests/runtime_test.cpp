// Runtime::open against the emulated device: the whole bring-up in order, and
// every way it can fail with what is left open afterwards.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/testing/configuration_image.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"
#include "zor/runtime/runtime.hpp"

namespace zor::runtime {
namespace {

using driver::DriverError;
using driver::testing::configuration_header;
using driver::testing::configuration_image;
using emulator::Emulator;
using log::Level;
namespace device_requests = emulator::requests;

using Lines = std::vector<std::string>;

// The access log of a successful open is built from these lists. Failure rows cut prefixes out of
// them by position, so adding or moving an entry changes the counts used there.
const Lines OPEN_ACCESSES = {"open", "mmap", "ioctl 0xc008ed0a 0x0", "ioctl 0xc008ed0e 0x0"};
const Lines INITIALIZE_ACCESSES = {"ioctl 0xed22 0x0", "ioctl 0xc008ed1f ptr", "ioctl 0xed23 0x0",
                                   "ioctl 0xed24 0x0", "ioctl 0x4004ed2d 0x0", "ioctl 0x4008ed2f ptr"};
// Each register is written with 0 and read back before the next one is touched; the read is what
// reveals a register that does not clear.
const Lines CLEAR_ACCESSES = {"store 0x302c 0x0", "load 0x302c 0x0", "store 0x3030 0x0", "load 0x3030 0x0"};
const Lines CLOSE_ACCESSES = {"munmap", "close"};

// Joins the lists in argument order, so an expected log reads in the order in which the device
// sees it.
Lines concat(std::initializer_list<Lines> parts) {
  Lines lines;
  for (const Lines& part : parts) lines.insert(lines.end(), part.begin(), part.end());
  return lines;
}

TEST(Runtime, OpenBringsTheDeviceUpInOrderAndDropClosesIt) {
  Emulator emulator;
  log::CapturingSink events;
  // Four recorded writes, two of them to the HSP registers 0x302C and 0x3030. Those two are
  // dropped on replay, so their value 1 never reaches the device; the registers are only stored
  // with 0 afterwards. The other two keep their order.
  const auto configuration = configuration_image({{0x2000, 0x11}, {0x302C, 1}, {0x3044, 0x800}, {0x3030, 1}});
  {
    // Lives in an inner block so that its destructor runs before the log is compared; the munmap
    // and the close at the end of the expected list come from there.
    auto runtime = Runtime::open("/dev/zor0", configuration, emulator);
    ASSERT_TRUE(runtime) << runtime.error().debug();
    EXPECT_EQ(emulator.open_descriptors(), 1u);
    EXPECT_EQ(emulator.config_mappings(), 1u);
    EXPECT_EQ(emulator.device().reg(0x2000), 0x11u);
    EXPECT_EQ(emulator.device().reg(0x3044), 0x800u);
  }
  EXPECT_EQ(emulator::describe(emulator.log()), concat({OPEN_ACCESSES,
                                                        INITIALIZE_ACCESSES,
                                                        {"store 0x2000 0x11", "store 0x3044 0x800"},
                                                        CLEAR_ACCESSES,
                                                        CLOSE_ACCESSES}));
  // Blocking signals leaves no line in the access log, so it is checked through its own counter.
  EXPECT_EQ(emulator.signal_blocks(), 1u);
  EXPECT_EQ(emulator.open_descriptors(), 0u);
  EXPECT_EQ(emulator.config_mappings(), 0u);
  EXPECT_EQ(emulator.violations(), Lines{});

  struct Expected {
    Level level;
    const char* message;
    // Variants are equal only if they hold the same alternative, so the expected numbers are
    // written as std::uint64_t and the texts as std::string.
    std::vector<std::pair<std::string, std::variant<std::uint64_t, std::string>>> fields;
  };
  const std::vector<Expected> expected = {
      {Level::Info, "opening ZOR device", {{"path", std::string("/dev/zor0")}}},
      {Level::Info, "ZOR device attached", {{"path", std::string("/dev/zor0")}}},
      {Level::Info, "initializing ZOR device", {}},
      {Level::Info, "ZOR device initialized", {}},
      {Level::Info, "replaying device configuration", {{"register_writes", std::uint64_t{4}}}},
      {Level::Debug, "discarded captured HSP protocol writes", {{"skipped_host_sync_writes", std::uint64_t{2}}}},
  };
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(events.events().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(events.events()[i].level, expected[i].level);
    EXPECT_EQ(events.events()[i].target, "zor_driver");
    // The first event reports all 4 recorded writes as register_writes, and the later debug event
    // says that 2 of them were skipped.
    EXPECT_EQ(events.events()[i].message, expected[i].message);
    EXPECT_EQ(events.events()[i].fields, expected[i].fields);
  }
}

TEST(Runtime, EveryFailedStepIsTheDriverErrorWrappedAndClosesTheDevice) {
  const auto good = configuration_image({{0x1000, 1}});
  // The ten accesses of an open up to the replay: entries 1 to 4 open and attach, 5 to 10
  // initialize.
  const Lines opened = concat({OPEN_ACCESSES, INITIALIZE_ACCESSES});
  // The count includes the failing access, since a refused request is logged too. A failing
  // mailbox request is the sixth access, so its row keeps six and then expects the close.
  auto up_to = [](const Lines& lines, std::size_t count) { return Lines(lines.begin(), lines.begin() + count); };
  // Captures code and error by value, because the returned function runs long after this call has
  // ended.
  auto request_fails = [](unsigned long code, int error) {
    return [=](Emulator& e) { e.faults().requests[code] = error; };
  };
  // One way to fail: the fault to inject, the arguments for the open, the driver error it must
  // give and the complete access log, closing included.
  struct Row {
    const char* name;
    std::function<void(Emulator&)> inject;
    std::string path;
    std::vector<std::uint8_t> configuration;
    DriverError error;
    Lines accesses;
  };
  // The rows follow the order of the bring-up, so the expected logs grow. The first two fail
  // before the device is opened and log nothing. A failed mapping is closed without a munmap, as
  // there is nothing to unmap. The path with the NUL gives its length, 10, because a string built
  // from the literal alone would end after nine characters and name a good node.
  const std::vector<Row> rows = {
      {"signals cannot be blocked",
       [](Emulator& e) { e.faults().block_signals = EINVAL; },
       "/dev/zor0",
       good,
       DriverError::io("block device interrupt signals", EINVAL),
       {}},
      {"NUL in path", [](Emulator&) {}, std::string("/dev/zor0\0", 10), good, DriverError::invalid("NUL in path"), {}},
      {"missing node", [](Emulator&) {}, "/dev/zor1", good, DriverError::io("open ZOR device", ENOENT), {"open"}},
      {"mapping fails",
       [](Emulator& e) { e.faults().config_mmap = ENODEV; },
       "/dev/zor0",
       good,
       DriverError::io("map configuration BAR", ENODEV),
       {"open", "mmap", "close"}},
      {"attach fails", request_fails(device_requests::ATTACH, EIO), "/dev/zor0", good,
       DriverError::io("attach ZOR", EIO), concat({up_to(OPEN_ACCESSES, 3), CLOSE_ACCESSES})},
      {"ID set fails", request_fails(device_requests::SET_ID, EIO), "/dev/zor0", good,
       DriverError::io("set ZOR ID", EIO), concat({OPEN_ACCESSES, CLOSE_ACCESSES})},
      {"stop monitoring fails", request_fails(device_requests::STOP_MONITORING, EIO), "/dev/zor0", good,
       DriverError::io("stop monitoring", EIO), concat({up_to(opened, 5), CLOSE_ACCESSES})},
      {"mailbox fails", request_fails(device_requests::MAILBOX, ETIMEDOUT), "/dev/zor0", good,
       DriverError::io("ICU mailbox transaction", ETIMEDOUT), concat({up_to(opened, 6), CLOSE_ACCESSES})},
      {"reset reply of the wrong kind",
       [](Emulator& e) {
         // Here the mailbox request itself succeeds and only its reply is refused. The log is
         // therefore the same as for a failed request, and the error alone tells the two apart.
         e.device().set_mailbox_reply({0x0E020000, 0, 0, 0, 0});
       },
       "/dev/zor0", good, DriverError::invalid("unexpected ICU reset response"),
       concat({up_to(opened, 6), CLOSE_ACCESSES})},
      {"start monitoring fails", request_fails(device_requests::START_MONITORING, EIO), "/dev/zor0", good,
       DriverError::io("start monitoring", EIO), concat({up_to(opened, 7), CLOSE_ACCESSES})},
      {"accumulate errors fails", request_fails(device_requests::ACCUMULATE_ERRORS, EIO), "/dev/zor0", good,
       DriverError::io("accumulate errors", EIO), concat({up_to(opened, 8), CLOSE_ACCESSES})},
      {"notify reset fails", request_fails(device_requests::NOTIFY_RESET, EIO), "/dev/zor0", good,
       DriverError::io("notify reset", EIO), concat({up_to(opened, 9), CLOSE_ACCESSES})},
      {"secondary ID fails", request_fails(device_requests::SET_SECONDARY_ID, EIO), "/dev/zor0", good,
       DriverError::io("set secondary ZOR ID", EIO), concat({opened, CLOSE_ACCESSES})},
      {"configuration of 11 bytes", [](Emulator&) {}, "/dev/zor0", std::vector<std::uint8_t>(11, 0),
       DriverError::invalid("bad configuration image"), concat({opened, CLOSE_ACCESSES})},
      {"configuration of the wrong size", [](Emulator&) {}, "/dev/zor0", configuration_header(3),
       DriverError::invalid("bad configuration image size"), concat({opened, CLOSE_ACCESSES})},
      {"recorded write above the space", [](Emulator&) {}, "/dev/zor0",
       configuration_image({{0x1000, 1}, {0x80000, 2}}), DriverError::invalid("configuration offset 0x80000"),
       concat({opened, {"store 0x1000 0x1"}, CLOSE_ACCESSES})},
      {"HSP register does not clear", [](Emulator& e) { e.device().stick_bits(0x3030, 0x1); }, "/dev/zor0", good,
       DriverError::invalid("HSP register 0x3030 did not clear: observed 1"),
       concat({opened,
               {"store 0x1000 0x1", "store 0x302c 0x0", "load 0x302c 0x0", "store 0x3030 0x0", "load 0x3030 0x1"},
               CLOSE_ACCESSES})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emulator;
    // Has to come before the open, which is where the injected faults take effect.
    row.inject(emulator);

    auto runtime = Runtime::open(row.path, row.configuration, emulator);
    ASSERT_FALSE(runtime);
    // Checked in two ways: the text shows the wrapping, and driver() must give back an error equal
    // to the original.
    EXPECT_EQ(runtime.error().debug(), "Driver(" + row.error.debug() + ")");
    EXPECT_EQ(runtime.error().driver(), row.error);
    EXPECT_EQ(emulator::describe(emulator.log()), row.accesses);
    // No Runtime exists after a failure, so the open has to release the descriptor and the mapping
    // itself.
    EXPECT_EQ(emulator.open_descriptors(), 0u);
    EXPECT_EQ(emulator.config_mappings(), 0u);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

// Replay goes write by write and undoes nothing. 0x302E is not a multiple of four and is refused
// when its turn comes: the two writes before it remain, and 0x1008 after it still reads 0.
TEST(Runtime, RecordedWritesBeforeAFailureStayInTheDevice) {
  Emulator emulator;
  auto runtime =
      Runtime::open("/dev/zor0", configuration_image({{0x1000, 7}, {0x1004, 8}, {0x302E, 9}, {0x1008, 10}}), emulator);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().to_string(), "invalid device data: configuration offset 0x302e");
  EXPECT_EQ(emulator.device().reg(0x1000), 7u);
  EXPECT_EQ(emulator.device().reg(0x1004), 8u);
  EXPECT_EQ(emulator.device().reg(0x1008), 0u);
}

TEST(RuntimeError, WrapsTheDriverErrorUnchanged) {
  const DriverError inner = DriverError::io("open ZOR device", ENOENT);
  // Copy initialization compiles only while the conversion from DriverError stays implicit.
  const RuntimeError error = inner;
  EXPECT_EQ(error.driver(), inner);
  EXPECT_EQ(
      error.debug(),
      R"(Driver(Io { operation: "open ZOR device", source: Os { code: 2, message: "No such file or directory" } }))");
  // Only debug() shows the wrapper; to_string() and the formatter give the driver's own text with
  // nothing added.
  EXPECT_EQ(error.to_string(), "open ZOR device: No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{}", error), error.to_string());

  // Two layers deep: each one adds its name to the debug text, while the plain text gains only the
  // driver's "package error" prefix.
  const RuntimeError wrapped_package = DriverError(package::PackageError::invalid("unknown tile 3"));
  EXPECT_EQ(wrapped_package.debug(), R"(Driver(Package(Invalid("unknown tile 3"))))");
  EXPECT_EQ(wrapped_package.to_string(), "package error: invalid package: unknown tile 3");
}

// Against the real operating system: no node, so nothing is opened, but the
// calling thread's signals are blocked all the same.
TEST(RuntimeOnLinux, MissingNodeFailsWithEnoentAfterBlockingSignals) {
  // With a null new set, pthread_sigmask changes nothing and only stores the current mask,
  // whatever its first argument.
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

  // Leaving out the third argument makes the open use the real system instead of an emulator.
  auto runtime = Runtime::open("/nonexistent/zor0", configuration_image({}));
  ASSERT_FALSE(runtime);
  const auto* io = runtime.error().driver().get<DriverError::Io>();
  // Stops the test if the error is of another kind, because the pointer is dereferenced next.
  ASSERT_NE(io, nullptr) << runtime.error().debug();
  EXPECT_EQ(io->operation, "open ZOR device");
  EXPECT_EQ(io->source.value(), ENOENT);
  // Compares only the part before the source, whose error code has already been checked.
  EXPECT_TRUE(runtime.error().debug().starts_with(R"(Driver(Io { operation: "open ZOR device", source: )"));

  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  // The signal stays blocked in this thread although the open failed. The saved mask is put back
  // afterwards so that later tests in the same process do not inherit it.
  EXPECT_EQ(::sigismember(&after, SIGUSR1), 1);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace zor::runtime
