// Device bring-up against the emulated device: the requests and register
// accesses in their order, the events, every failure and what it leaves behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "host_buffer.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/testing/applications.hpp"
#include "zor/driver/testing/configuration_image.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace zor::driver {
namespace {

using emulator::Emulator;
using log::Level;
using testing::configuration_header;
using testing::configuration_image;
namespace device_requests = emulator::requests;

using Lines = std::vector<std::string>;

// The requests of a complete initialize, in order. The failure tests compare against a prefix of
// this list, so a new step must be added at its real position, and to the rows of
// InitializeStopsAtAFailingRequest as well.
const Lines INITIALIZE_ACCESSES = {
    "ioctl 0xed22 0x0",      // stop monitoring
    "ioctl 0xc008ed1f ptr",  // reset through the mailbox
    "ioctl 0xed23 0x0",      // start monitoring
    "ioctl 0xed24 0x0",      // accumulate errors
    "ioctl 0x4004ed2d 0x0",  // notify reset
    "ioctl 0x4008ed2f ptr",  // secondary ID
};

// Each register is stored and read back before the next one is touched, so a register that fails
// to clear cuts this sequence short after its load.
const Lines CLEAR_ACCESSES = {"store 0x302c 0x0", "load 0x302c 0x0", "store 0x3030 0x0", "load 0x3030 0x0"};

// The first list is taken by value, so appending changes a copy and the shared constants stay as
// they are.
Lines concat(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Owns the emulator, the event capture and the device opened on them. The device is declared last,
// so that even without TearDown it would be destroyed while the emulator it refers to still
// exists.
class DeviceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closing the device first puts its unmap and close under the violation check as well; left to
    // the destructor, they would come after it.
    opened.reset();
    EXPECT_EQ(emulator.violations(), Lines{});
  }

  Result<std::unique_ptr<Device>> open() { return Device::open(emulator.node_path(), emulator); }
  // The fixture owns the device; it is closed before the last check for violations.
  Device& open_ready() {
    auto device = open();
    EXPECT_TRUE(device) << device.error().debug();
    opened = std::move(*device);
    // The accesses and events of opening are dropped, so a test can compare the whole log with
    // what its own calls did.
    emulator.clear_log();
    events.clear();
    return *opened;
  }
  Lines accesses() const { return emulator::describe(emulator.log()); }

  Emulator emulator;
  log::CapturingSink events;
  std::unique_ptr<Device> opened;
};

// The inner scope ends the device's life. Its destructor unmaps before it closes, the reverse of
// opening, and sends no request to undo the attach or the ID.
TEST_F(DeviceTest, OpenMapsAttachesSetsTheIdAndDropUndoesIt) {
  {
    auto device = open();
    ASSERT_TRUE(device) << device.error().debug();
    EXPECT_EQ(accesses(), (Lines{"open", "mmap", "ioctl 0xc008ed0a 0x0", "ioctl 0xc008ed0e 0x0"}));
    EXPECT_EQ(emulator.open_descriptors(), 1u);
    EXPECT_EQ(emulator.config_mappings(), 1u);
  }
  EXPECT_EQ(accesses(), (Lines{"open", "mmap", "ioctl 0xc008ed0a 0x0", "ioctl 0xc008ed0e 0x0", "munmap", "close"}));
  EXPECT_EQ(emulator.open_descriptors(), 0u);
  EXPECT_EQ(emulator.config_mappings(), 0u);

  ASSERT_EQ(events.messages(), (Lines{"opening ZOR device", "ZOR device attached"}));
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.level, Level::Info);
    EXPECT_EQ(event.target, "zor_driver");
    EXPECT_EQ(event.text("path"), "/dev/zor0");
    EXPECT_EQ(event.fields.size(), 1u);
  }
}

// Each later row fails one step further on, and its access list shows the cleanup: a failed
// mapping only closes, while a failed attach or ID request unmaps and then closes.
TEST_F(DeviceTest, OpenFailuresLeaveNothingOpen) {
  struct Row {
    const char* name;
    std::string path;
    std::function<void(Emulator&)> inject;
    DriverError error;
    Lines accesses;
  };
  const std::string node = "/dev/zor0";
  // The explicit length 15 (nine characters, the NUL, five more) keeps the NUL inside the string;
  // built from the literal alone it would end at /dev/zor0 and open normally. That row expects no
  // access, so the path is checked before the open.
  const std::vector<Row> rows = {
      {"NUL in path", std::string("/dev/zor0\0extra", 15), [](Emulator&) {}, DriverError::invalid("NUL in path"), {}},
      {"missing node", "/dev/zor1", [](Emulator&) {}, DriverError::io("open ZOR device", ENOENT), {"open"}},
      {"empty path", "", [](Emulator&) {}, DriverError::io("open ZOR device", ENOENT), {"open"}},
      {"node refused",
       node,
       [](Emulator& e) { e.faults().open = EACCES; },
       DriverError::io("open ZOR device", EACCES),
       {"open"}},
      {"mapping fails",
       node,
       [](Emulator& e) { e.faults().config_mmap = ENOMEM; },
       DriverError::io("map configuration BAR", ENOMEM),
       {"open", "mmap", "close"}},
      {"attach fails",
       node,
       [](Emulator& e) { e.faults().requests[device_requests::ATTACH] = EIO; },
       DriverError::io("attach ZOR", EIO),
       {"open", "mmap", "ioctl 0xc008ed0a 0x0", "munmap", "close"}},
      {"ID set fails",
       node,
       [](Emulator& e) { e.faults().requests[device_requests::SET_ID] = EPERM; },
       DriverError::io("set ZOR ID", EPERM),
       {"open", "mmap", "ioctl 0xc008ed0a 0x0", "ioctl 0xc008ed0e 0x0", "munmap", "close"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh emulator for each row, hiding the fixture's, keeps an injected fault and the logged
    // accesses from reaching the next row.
    Emulator emulator;
    log::CapturingSink capture;
    row.inject(emulator);

    auto device = Device::open(row.path, emulator);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().debug(), row.error.debug());
    EXPECT_EQ(emulator::describe(emulator.log()), row.accesses);
    EXPECT_EQ(emulator.open_descriptors(), 0u);
    EXPECT_EQ(emulator.config_mappings(), 0u);
    EXPECT_EQ(emulator.violations(), Lines{});
    // The first event comes before any check; the second never.
    ASSERT_EQ(capture.messages(), Lines{"opening ZOR device"});
    // The path is logged as given, so the row with a NUL must show all fifteen characters and not
    // stop at the NUL.
    EXPECT_EQ(capture.events()[0].text("path"), row.path);
  }
}

TEST_F(DeviceTest, InitializeResetsThroughTheMailbox) {
  Device& device = open_ready();
  ASSERT_TRUE(device.initialize());
  EXPECT_EQ(accesses(), INITIALIZE_ACCESSES);
  // The reset is one mailbox message with a single nonzero word. The list comparison also proves
  // that it was sent exactly once.
  const std::array<std::uint32_t, 5> reset = {0x4078020E, 0, 0, 0, 0};
  EXPECT_EQ(emulator.device().mailbox_requests(), std::vector{reset});

  ASSERT_EQ(events.messages(), (Lines{"initializing ZOR device", "ZOR device initialized"}));
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.level, Level::Info);
    EXPECT_EQ(event.target, "zor_driver");
    EXPECT_TRUE(event.fields.empty());
  }
}

// Makes each of the six requests fail in turn. The error must name the failing step and carry its
// errno, so the operation texts here are part of what callers can see.
TEST_F(DeviceTest, InitializeStopsAtAFailingRequest) {
  struct Row {
    unsigned long request;
    const char* operation;
  };
  const std::vector<Row> rows = {
      {device_requests::STOP_MONITORING, "stop monitoring"},
      {device_requests::MAILBOX, "ICU mailbox transaction"},
      {device_requests::START_MONITORING, "start monitoring"},
      {device_requests::ACCUMULATE_ERRORS, "accumulate errors"},
      {device_requests::NOTIFY_RESET, "notify reset"},
      {device_requests::SET_SECONDARY_ID, "set secondary ZOR ID"},
  };
  // The index links a row to its place in INITIALIZE_ACCESSES, so both must keep the same order.
  // For i = 1, the mailbox, the expected log is the first two entries: stop monitoring and the
  // failing request itself.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].operation);
    Emulator emulator;
    // value_or turns a failed open into a null pointer, which the next assertion catches before
    // anything uses the device.
    auto device = Device::open(emulator.node_path(), emulator).value_or(nullptr);
    ASSERT_TRUE(device);
    emulator.clear_log();
    // The fault is set after the open, so it can only strike a request made by initialize.
    emulator.faults().requests[rows[i].request] = EIO;
    log::CapturingSink capture;

    auto initialized = device->initialize();
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error().debug(), DriverError::io(rows[i].operation, EIO).debug());
    // Nothing after the failing request, nothing before it undone; the device stays open.
    EXPECT_EQ(emulator::describe(emulator.log()),
              Lines(INITIALIZE_ACCESSES.begin(), INITIALIZE_ACCESSES.begin() + i + 1));
    EXPECT_EQ(capture.messages(), Lines{"initializing ZOR device"});
    EXPECT_EQ(emulator.open_descriptors(), 1u);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

// A reply is accepted when word 0 shifted right by sixteen equals 0x4078. The low half and the
// other four words are ignored, so 0x4078FFFF followed by 1, 2, 3, 4 passes.
TEST_F(DeviceTest, ResetReplyIsJudgedByTheUpperHalfOfWordZero) {
  struct Row {
    std::array<std::uint32_t, 5> reply;
    bool accepted;
  };
  // The refused rows each rule out a looser check: 0x4079 differs in one bit, 0x00004078 has the
  // value in the wrong half, and 0xC078 adds only the top bit.
  const std::vector<Row> rows = {
      {{0x4078020E, 0, 0, 0, 0}, true},  {{0x4078FFFF, 1, 2, 3, 4}, true},  {{0x40780000, 0, 0, 0, 0}, true},
      {{0, 0, 0, 0, 0}, false},          {{0x4079020E, 0, 0, 0, 0}, false}, {{0x00004078, 0, 0, 0, 0}, false},
      {{0xC078020E, 0, 0, 0, 0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("reply word 0 {:#x}", row.reply[0]));
    Emulator emulator;
    auto device = Device::open(emulator.node_path(), emulator).value_or(nullptr);
    ASSERT_TRUE(device);
    emulator.clear_log();
    emulator.device().set_mailbox_reply(row.reply);

    auto initialized = device->initialize();
    EXPECT_EQ(initialized.has_value(), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(emulator::describe(emulator.log()), INITIALIZE_ACCESSES);
    } else {
      EXPECT_EQ(initialized.error().debug(), DriverError::invalid("unexpected ICU reset response").debug());
      // Monitoring was stopped and the mailbox asked; nothing more.
      EXPECT_EQ(emulator::describe(emulator.log()),
                Lines(INITIALIZE_ACCESSES.begin(), INITIALIZE_ACCESSES.begin() + 2));
    }
  }
}

// Of the five recorded writes, the three aimed at 0x302C and 0x3030 are skipped and the other two
// are stored in image order. Both HSP registers are then cleared, whatever the image held for
// them.
TEST_F(DeviceTest, ReplayWritesRecordedRegistersButNeverTheHspOnes) {
  Device& device = open_ready();
  emulator.device().set_reg(0x302C, 7);  // a mark left over from an earlier run
  const auto image =
      configuration_image({{0x302C, 5}, {0x1000, 0xAB}, {0x3030, 1}, {0x7FFFC, 0xFFFFFFFF}, {0x302C, 2}});

  ASSERT_TRUE(device.replay_configuration(image));
  EXPECT_EQ(accesses(), concat({"store 0x1000 0xab", "store 0x7fffc 0xffffffff"}, CLEAR_ACCESSES));
  EXPECT_EQ(emulator.device().reg(0x1000), 0xABu);
  // Zero here shows that the clear took effect: the earlier mark 7 is gone, and neither the
  // recorded 5 nor the recorded 2 was stored.
  EXPECT_EQ(emulator.device().reg(0x302C), 0u);

  ASSERT_EQ(events.messages(), (Lines{"replaying device configuration", "discarded captured HSP protocol writes"}));
  EXPECT_EQ(events.events()[0].level, Level::Info);
  // This is the count of all recorded writes, taken before any is skipped: 5 announced less 3
  // skipped leaves the 2 stores seen above.
  EXPECT_EQ(events.events()[0].number("register_writes"), 5u);
  EXPECT_EQ(events.events()[1].level, Level::Debug);
  EXPECT_EQ(events.events()[1].number("skipped_host_sync_writes"), 3u);
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.target, "zor_driver");
    EXPECT_EQ(event.fields.size(), 1u);
  }
}

// Clearing does not depend on there being anything to replay. Both events still appear, each with
// a count of zero.
TEST_F(DeviceTest, EmptyConfigurationStillClearsTheHspRegisters) {
  Device& device = open_ready();
  ASSERT_TRUE(device.replay_configuration(configuration_image({})));
  EXPECT_EQ(accesses(), CLEAR_ACCESSES);
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0].number("register_writes"), 0u);
  EXPECT_EQ(events.events()[1].number("skipped_host_sync_writes"), 0u);
}

// An image is checked whole before the first store. A bad header fails silently, while a wrong
// size fails after the announcing event, because the count has been read by then.
TEST_F(DeviceTest, RejectedImagesWriteNothing) {
  auto with_tail = [](std::vector<std::uint8_t> bytes, std::size_t extra) {
    bytes.resize(bytes.size() + extra, 0);
    return bytes;
  };
  auto truncated = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // Damages one byte of an otherwise valid header: byte 6 holds the version character and byte 7
  // the terminating NUL.
  auto wrong_magic = [](std::size_t at, std::uint8_t byte) {
    auto bytes = configuration_header(0);
    bytes[at] = byte;
    return bytes;
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> image;
    const char* error;
    std::optional<std::uint64_t> announced_writes;  // the INFO event, when the header was read
  };
  // A header is 12 bytes and a recorded write 8, and the size must match exactly. Count 2 needs 12
  // + 2 * 8 = 28 bytes, so 20 is refused, as are extra bytes. 0xFFFFFFFF * 8 does not fit in 32
  // bits, so the size has to be computed more widely.
  const std::vector<Row> rows = {
      {"empty", {}, "bad configuration image", std::nullopt},
      {"11 bytes", truncated(configuration_header(0), 11), "bad configuration image", std::nullopt},
      {"other version", wrong_magic(6, '2'), "bad configuration image", std::nullopt},
      {"magic not NUL-terminated", wrong_magic(7, ' '), "bad configuration image", std::nullopt},
      {"count 2, 20 bytes", with_tail(configuration_header(2), 8), "bad configuration image size", 2},
      {"count 0, one byte more", with_tail(configuration_header(0), 1), "bad configuration image size", 0},
      {"count 1, two writes", with_tail(configuration_header(1), 16), "bad configuration image size", 1},
      {"count that would wrap", configuration_header(0xFFFFFFFF), "bad configuration image size", 0xFFFFFFFF},
  };
  Device& device = open_ready();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator.clear_log();
    events.clear();

    auto replayed = device.replay_configuration(row.image);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().debug(), DriverError::invalid(row.error).debug());
    EXPECT_EQ(accesses(), Lines{});
    if (row.announced_writes) {
      ASSERT_EQ(events.messages(), Lines{"replaying device configuration"});
      EXPECT_EQ(events.events()[0].number("register_writes"), row.announced_writes);
    } else {
      EXPECT_EQ(events.messages(), Lines{});
    }
  }
}

// Offsets are checked one by one during the replay, not in advance, so a bad one leaves the device
// partly configured. A caller must not treat a failed replay as having changed nothing.
TEST_F(DeviceTest, RecordedWriteOutsideTheSpaceEndsTheReplay) {
  struct Row {
    std::uint32_t offset;
    const char* error;
  };
  // 0x80000 is the first offset past the space, 0x302E and 0x1001 are not multiples of four, and
  // 0xFFFFFFFC is aligned but would wrap to 0 if 4 were added in 32 bits.
  const std::vector<Row> rows = {
      {0x80000, "configuration offset 0x80000"},
      {0x302E, "configuration offset 0x302e"},
      {0x1001, "configuration offset 0x1001"},
      {0xFFFFFFFC, "configuration offset 0xfffffffc"},
  };
  Device& device = open_ready();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    emulator.clear_log();
    events.clear();
    // Put back to 0 so that the 1 read after the replay comes from this row and not from the one
    // before.
    emulator.device().set_reg(0x1000, 0);

    // The bad offset sits between two good ones: the first shows that earlier writes stay, the
    // last that nothing follows the failure.
    auto replayed = device.replay_configuration(configuration_image({{0x1000, 1}, {row.offset, 2}, {0x1004, 3}}));
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().debug(), DriverError::invalid(row.error).debug());
    // The write before stays, nothing after it happens, the HSP registers are not cleared.
    EXPECT_EQ(accesses(), Lines{"store 0x1000 0x1"});
    EXPECT_EQ(emulator.device().reg(0x1000), 1u);
    EXPECT_EQ(events.messages(), Lines{"replaying device configuration"});
  }
}

TEST_F(DeviceTest, HspRegistersMustClearInTheirMarkBits) {
  struct Row {
    std::uint32_t hsp_register;
    std::uint32_t stuck;
    std::optional<std::string> error;
    Lines accesses;
  };
  // The value read back is masked with 0xFFFF before it is judged and reported. A stuck 0x1FFFF is
  // therefore reported as 65535, and a stuck 0x10000 counts as cleared.
  const std::vector<Row> rows = {
      {0x3030,
       0x1,
       "HSP register 0x3030 did not clear: observed 1",
       {"store 0x302c 0x0", "load 0x302c 0x0", "store 0x3030 0x0", "load 0x3030 0x1"}},
      // The first register failing leaves the second untouched.
      {0x302C, 0x8000, "HSP register 0x302c did not clear: observed 32768", {"store 0x302c 0x0", "load 0x302c 0x8000"}},
      {0x302C,
       0x1FFFF,
       "HSP register 0x302c did not clear: observed 65535",
       {"store 0x302c 0x0", "load 0x302c 0x1ffff"}},
      // Only bits 0 to 15 carry a mark.
      {0x302C,
       0x10000,
       std::nullopt,
       {"store 0x302c 0x0", "load 0x302c 0x10000", "store 0x3030 0x0", "load 0x3030 0x0"}},
      {0x3030,
       0xFFFF0000,
       std::nullopt,
       {"store 0x302c 0x0", "load 0x302c 0x0", "store 0x3030 0x0", "load 0x3030 0xffff0000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.accesses.back());
    Emulator emulator;
    auto device = Device::open(emulator.node_path(), emulator).value_or(nullptr);
    ASSERT_TRUE(device);
    // The stuck bits still read as set after the store of zero, which is what the read-back is
    // there to notice.
    emulator.device().stick_bits(row.hsp_register, row.stuck);
    emulator.clear_log();

    auto cleared = device->clear_host_sync_marks();
    if (row.error) {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().debug(), DriverError::invalid(*row.error).debug());
    } else {
      EXPECT_TRUE(cleared);
    }
    EXPECT_EQ(emulator::describe(emulator.log()), row.accesses);
  }
}

// Clearing is the last step of a replay, so its failure is the replay's failure although the
// recorded write to 0x1000 has already reached the device.
TEST_F(DeviceTest, HspRegisterThatDoesNotClearFailsTheReplayAfterItsWrites) {
  Device& device = open_ready();
  emulator.device().stick_bits(0x3030, 0x1);
  auto replayed = device.replay_configuration(configuration_image({{0x1000, 9}}));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().to_string(), "invalid device data: HSP register 0x3030 did not clear: observed 1");
  EXPECT_EQ(emulator.device().reg(0x1000), 9u);
  // The event about discarded writes is missing because it is sent only once the clear has
  // succeeded.
  EXPECT_EQ(events.messages(), Lines{"replaying device configuration"});
}

// check_offset and write_recorded must accept and refuse the same offsets with the same error. The
// last valid one is 0x7FFFC, the word that ends at 0x80000.
TEST_F(DeviceTest, RegisterAccessesTakeOnlyWordOffsetsInsideTheSpace) {
  struct Row {
    std::uint32_t offset;
    bool valid;
  };
  const std::vector<Row> rows = {
      {0, true},        {4, true},        {0x302C, true}, {0x7FFFC, true},     {0x80000, false}, {0x302E, false},
      {0x7FFFD, false}, {0x7FFFE, false}, {1, false},     {0xFFFFFFFC, false}, {0x80004, false},
  };
  Device& device = open_ready();
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{:#x}", row.offset));
    emulator.clear_log();
    auto checked = Device::check_offset(row.offset);
    // Unlike the replay, this call does not filter the HSP registers: the row for 0x302C expects a
    // real store.
    auto written = device.write_recorded(row.offset, 0x5A5A);
    if (row.valid) {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(written);
      EXPECT_EQ(emulator.device().reg(row.offset), 0x5A5Au);
      EXPECT_EQ(accesses(), (Lines{fmt::format("store {:#x} 0x5a5a", row.offset)}));
      // A value on the HSP mark register is a mark, which the device asks to be read back at once.
      if (row.offset == reg::hsp::MARK.offset()) {
        ASSERT_TRUE(device.read(reg::hsp::MARK));
      }
    } else {
      const std::string error = DriverError::invalid(fmt::format("configuration offset {:#x}", row.offset)).debug();
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().debug(), error);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().debug(), error);
      EXPECT_EQ(accesses(), Lines{});  // a rejected offset makes no access at all
    }
  }
}

// mailbox passes all five words back without judging them; the check of the upper half belongs to
// initialize.
TEST_F(DeviceTest, MailboxReturnsTheReplyAsTheDriverLeftIt) {
  Device& device = open_ready();
  emulator.device().set_mailbox_reply({0x4078ABCD, 1, 2, 3, 4});
  auto reply = device.mailbox(MailboxMessage{{0x4078020E, 5, 6, 7, 8}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (MailboxMessage{{0x4078ABCD, 1, 2, 3, 4}}));
  // Another kind of request gets the device's empty reply, not stale memory.
  auto other = device.mailbox(MailboxMessage{{0x1234, 0, 0, 0, 0}});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, MailboxMessage{});
}

// A driver that writes no reply leaves the stack's zero fill: the request's own
// words (a reset request carries 0x4078 too) never pass for the device's answer.
TEST_F(DeviceTest, AReplyTheDriverNeverWroteReadsAsZeros) {
  Device& device = open_ready();
  emulator.device().set_mailbox_writes_reply(false);
  auto reply = device.mailbox(MailboxMessage{{0x4078020E, 5, 6, 7, 8}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, MailboxMessage{});
  // With a reply of zeros the upper half of word 0 is 0 and not 0x4078, so initialize refuses it.
  // Had the request words been left in the reply, the reset would have seemed to succeed.
  auto initialized = device.initialize();
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error(), DriverError::invalid("unexpected ICU reset response"));
}

// Loaders (and the guard of their exchange-buffer registers), attachments and
// sessions borrow a device by its address: moving the pointer that owns it, or
// a value holding that pointer, must leave every one of them working, and the
// device clean once they are gone.
TEST_F(DeviceTest, BorrowersKeepWorkingWhileTheOwnerOfTheDeviceMovesIt) {
  // Borrowers keep the device's address, so the object itself must stay put. With moves and copies
  // ruled out, only the owning pointer can change hands.
  static_assert(!std::is_move_constructible_v<Device> && !std::is_move_assignable_v<Device>);
  static_assert(!std::is_copy_constructible_v<Device> && !std::is_copy_assignable_v<Device>);
  struct Holder {
    std::unique_ptr<Device> device;
  };

  package::HostCall echo;
  echo.name = "echo";
  echo.command = 7;
  echo.phases = 1;
  echo.inputs = {{0, 16, 0, 8}};
  echo.outputs = {{0, 64, 0, 8}};
  package::HostExchange exchange;
  exchange.startup_mark = 0x2A;
  exchange.pages = {{0, 4096}};
  exchange.attach_order = {0};
  exchange.calls = {echo};
  emulator.application().configure(exchange);
  // The application answers with its input reversed, so a correct output cannot be mistaken for
  // the input handed back untouched.
  emulator.application().set_function([](const package::HostCall&, std::span<const std::uint8_t> input) {
    return std::vector<std::uint8_t>(input.rbegin(), input.rend());
  });
  emulator.device().set_reg(0x2000, 0xFFFFFFFF);  // CCSR, which the load must restore

  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().debug();
  // Noted before the first move and compared at the end, to show that the same object was in use
  // throughout.
  const Device* const address = opened->get();
  std::vector<Holder> holders;
  holders.push_back(Holder{std::move(*opened)});
  {
    auto loader = Loader::create(*holders.back().device, writers::write_bootloader_image(testing::pattern(100, 1)));
    ASSERT_TRUE(loader) << loader.error().debug();
    // The loader already refers to the device. Taking the pointer out, destroying its holder and
    // building a new one must not disturb the load that follows.
    std::unique_ptr<Device> taken = std::move(holders.back().device);
    holders.clear();
    holders.push_back(Holder{std::move(taken)});
    auto loaded = loader->load(testing::application_of(64), exchange.startup_mark);
    ASSERT_TRUE(loaded) << loaded.error().debug();
  }
  // Read after the loader is gone, so it covers both the load and the loader's destructor.
  EXPECT_EQ(emulator.device().reg(0x2000), 0xFFFFFFFFu);

  // Declared outside the scope below so that the buffer outlives the attachment that refers to it.
  auto spare = HostBuffer::allocate(emulator, 4096);
  ASSERT_TRUE(spare);
  {
    // Attached before the session: the application takes pages only at a
    // session's start, and an attach between its calls is a protocol fault.
    // The session's start detaches it again, as it detaches every buffer.
    auto attachment = BufferAttachment::attach(*holders.back().device, 3, *spare);
    ASSERT_TRUE(attachment) << attachment.error().debug();
    // Created after the attachment and therefore destroyed before it; both need the device, which
    // the holder keeps alive past this scope.
    auto session = HostSession::create(*holders.back().device, exchange);
    ASSERT_TRUE(session) << session.error().debug();
    ASSERT_TRUE(session->start());
    std::optional<Holder> moved(std::move(holders.back()));  // the holder itself moves
    holders.clear();
    // Reserving more than the present capacity gives the vector new storage, so the holder itself
    // changes place while the session is running.
    holders.reserve(4);
    holders.push_back(std::move(*moved));
    moved.reset();

    const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8};
    auto output = session->invoke("echo", input);
    ASSERT_TRUE(output) << output.error().debug();
    EXPECT_EQ(*output, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // Only index 0, the session's own page, is left: index 3 was detached by the session's start,
    // although its attachment object still exists.
    EXPECT_EQ(emulator.device().attached_indexes(), (std::vector<std::uint32_t>{0}));
  }
  // The attachment and the session detached what they attached, on the device
  // that never moved; it is still open.
  EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders.back().device.get(), address);
  EXPECT_EQ(emulator.open_descriptors(), 1u);

  emulator.clear_log();
  holders.clear();
  // Dropping the last holder closes the device, and the log shows nothing but the unmap and the
  // close: no borrower left a request behind.
  EXPECT_EQ(accesses(), (Lines{"munmap", "close"}));
  EXPECT_EQ(emulator.open_descriptors(), 0u);
  EXPECT_EQ(emulator.config_mappings(), 0u);
}

// Works without the fixture because blocking the signals needs no open device, only the system
// interface that the emulator provides.
TEST(BlockDeviceInterruptSignals, ReportsTheFailingCallsError) {
  Emulator emulator;
  ASSERT_TRUE(block_device_interrupt_signals(emulator));
  EXPECT_EQ(emulator.signal_blocks(), 1u);

  emulator.faults().block_signals = EINVAL;
  auto blocked = block_device_interrupt_signals(emulator);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().debug(), DriverError::io("block device interrupt signals", EINVAL).debug());
  // The count is still 1 from the first call, so the failed one is not counted as a block.
  EXPECT_EQ(emulator.signal_blocks(), 1u);
}

}  // namespace
}  // namespace zor::driver
