// The emulated kernel driver: how it answers each request, the descriptor and
// mapping life cycle, injected faults, and the host mistakes it records.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "zor/emulator/emulator.hpp"

namespace zor::emulator {
namespace {

using Lines = std::vector<std::string>;

using requests::AttachRecord;

// What the MAILBOX request expects behind its argument: two pointers to five-word arrays, not the
// words themselves. The emulator receives only an address, so the field order is part of the
// request's contract, and both arrays must live until the call returns.
struct MailboxRecord {
  const std::array<std::uint32_t, 5>* sent;
  std::array<std::uint32_t, 5>* received;
};

// Request arguments travel as plain integers, so nothing keeps the pointed-to object alive. The
// caller must hold it until the request has returned.
unsigned long address_of(const void* pointer) { return reinterpret_cast<unsigned long>(pointer); }

// An emulator whose node is open, mapped, attached and identified.
class AttachedDevice : public ::testing::Test {
 protected:
  // The order matters: a request made before ATTACH fails with ENODEV and is recorded as a
  // violation. A failed ASSERT here keeps the test body from running with a bad descriptor or
  // mapping.
  void SetUp() override {
    fd = emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    space = emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(space, MAP_FAILED);
    ASSERT_EQ(emulator.ioctl(fd, requests::ATTACH, 0), 0);
    ASSERT_EQ(emulator.ioctl(fd, requests::SET_ID, 0), 0);
    // Lets a test index the log from its own first call. The call counters are not reset with it,
    // so the two ioctls above still count as occurrences 0 and 1.
    emulator.clear_log();
  }

  // The request's result: 0, or the errno of a failure.
  int request(unsigned long code, unsigned long argument) {
    // A successful call need not touch errno, so it is cleared first and read only when the result
    // is non-zero.
    errno = 0;
    const int result = emulator.ioctl(fd, code, argument);
    return result == 0 ? 0 : errno;
  }
  // Turns a byte offset into a step of whole words: 0x3030 becomes word 0xC0C. An offset that is
  // not a multiple of four is rounded down, so a misaligned pointer cannot be built with this.
  volatile std::uint32_t* reg(std::uint32_t offset) { return static_cast<volatile std::uint32_t*>(space) + offset / 4; }

  Emulator emulator;
  // A test that closes the descriptor and opens another must store the new one here, since
  // request() reads this field on every call.
  int fd = -1;
  void* space = nullptr;
};

TEST_F(AttachedDevice, AnswersEachRequestByItsArgumentKind) {
  const std::uint32_t zero_id = 0;
  const std::uint32_t other_id = 1;
  std::vector<std::uint8_t> memory(64);
  const AttachRecord buffer{3, 64, address_of(memory.data())};
  // Differs from the first record in index as well as size, so its EINVAL comes from the zero
  // length and not from index 3 being taken.
  const AttachRecord empty_buffer{4, 0, address_of(memory.data())};
  struct Row {
    const char* name;
    unsigned long code;
    unsigned long argument;
    int error;
    // Only the violations this row adds. They are independent of the error: a request may succeed
    // and still be recorded, as when NOTIFY_RESET is given 7, or fail without a record, as MAILBOX
    // does on a null pointer.
    Lines violations;
  };
  // The rows share one emulator and run in order. Index 3 is attached, refused as a duplicate and
  // then detached by "detach it", so moving a buffer row changes the results of those after it.
  const std::vector<Row> rows = {
      {"stop monitoring", requests::STOP_MONITORING, 0, 0, {}},
      {"start monitoring", requests::START_MONITORING, 0, 0, {}},
      {"accumulate errors", requests::ACCUMULATE_ERRORS, 0, 0, {}},
      {"notify reset", requests::NOTIFY_RESET, 0, 0, {}},
      {"notify reset given a value",
       requests::NOTIFY_RESET,
       7,
       0,
       {"request 0x4004ed2d with argument 0x7, expected 0"}},
      {"secondary ID 0", requests::SET_SECONDARY_ID, address_of(&zero_id), 0, {}},
      {"secondary ID 1", requests::SET_SECONDARY_ID, address_of(&other_id), 0, {"set secondary ID with a non-zero ID"}},
      {"secondary ID without pointer", requests::SET_SECONDARY_ID, 0, EFAULT, {"set secondary ID without a pointer"}},
      {"mailbox without pointer", requests::MAILBOX, 0, EFAULT, {}},
      {"attach buffer", requests::ATTACH_BUFFER, address_of(&buffer), 0, {}},
      {"attach the same index again",
       requests::ATTACH_BUFFER,
       address_of(&buffer),
       EBUSY,
       {"buffer index 3 attached twice"}},
      {"attach an empty buffer", requests::ATTACH_BUFFER, address_of(&empty_buffer), EINVAL, {}},
      {"detach it", requests::DETACH_BUFFER, 3, 0, {}},
      {"detach an index never attached", requests::DETACH_BUFFER, 9, EINVAL, {}},
      {"detach all", requests::DETACH_ALL_BUFFERS, 0, 0, {}},
      {"unknown request", 0xC008ED99, 0, ENOTTY, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = emulator.violations().size();
    EXPECT_EQ(request(row.code, row.argument), row.error);
    // Held in one local vector so that both iterators below belong to the same object. The entries
    // past the old size are the ones this row caused.
    const Lines all = emulator.violations();
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), row.violations);
  }
}

TEST_F(AttachedDevice, MailboxRepliesToTheResetRequestOnly) {
  // Filled with nines so that the zeros expected below can only come from the emulator's write.
  std::array<std::uint32_t, 5> reply = {9, 9, 9, 9, 9};
  const std::array<std::uint32_t, 5> reset = {0x4078020E, 0, 0, 0, 0};
  MailboxRecord record{&reset, &reply};
  ASSERT_EQ(request(requests::MAILBOX, address_of(&record)), 0);
  EXPECT_EQ(reply, (std::array<std::uint32_t, 5>{0x40780000, 0, 0, 0, 0}));

  emulator.device().set_mailbox_reply({0x12345678, 1, 2, 3, 4});
  ASSERT_EQ(request(requests::MAILBOX, address_of(&record)), 0);
  EXPECT_EQ(reply, (std::array<std::uint32_t, 5>{0x12345678, 1, 2, 3, 4}));

  // Any first word other than the reset request is answered with five zeros, even though a custom
  // reply is still set.
  const std::array<std::uint32_t, 5> other = {0x10000000, 0, 0, 0, 0};
  record.sent = &other;
  ASSERT_EQ(request(requests::MAILBOX, address_of(&record)), 0);
  EXPECT_EQ(reply, (std::array<std::uint32_t, 5>{}));
  EXPECT_EQ(emulator.device().mailbox_requests(), (std::vector{reset, reset, other}));

  // A device that writes no reply leaves the caller's record as it was.
  emulator.device().set_mailbox_writes_reply(false);
  record.sent = &reset;
  // The previous reply left zeros here, so the nines are put back to make an unwanted write
  // visible.
  reply = {9, 9, 9, 9, 9};
  ASSERT_EQ(request(requests::MAILBOX, address_of(&record)), 0);
  EXPECT_EQ(reply, (std::array<std::uint32_t, 5>{9, 9, 9, 9, 9}));
}

TEST_F(AttachedDevice, NotesTheFirstStoreToEachRegisterItDoesNotModel) {
  // Two stores to 0x1234 give one note. 0x3044 and 0x1B804 are modelled and give none, while
  // 0x1B808, one word further on, does. Notes are kept apart from violations, which stay empty.
  emulator.store32(reg(0x1234), 1);
  emulator.store32(reg(0x1234), 2);
  emulator.store32(reg(0x3044), 0x800);
  emulator.store32(reg(0x1B804), 2);
  emulator.store32(reg(0x1B808), 2);
  EXPECT_EQ(emulator.device().notes(), (Lines{"store to register 0x1234, which the device does not model",
                                              "store to register 0x1b808, which the device does not model"}));
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(AttachedDevice, HostBuffersMustBePrivatePopulatedReadWriteMappings) {
  constexpr int FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
  struct Case {
    int protection;
    int flags;
    bool violation;
  };
  // After the accepted case, each one departs in a single respect: no write access, no population,
  // or shared instead of private.
  for (const Case& c : {Case{PROT_READ | PROT_WRITE, FLAGS, false}, Case{PROT_READ, FLAGS, true},
                        Case{PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, true},
                        Case{PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE, true}}) {
    const std::size_t before = emulator.violations().size();
    // Descriptor -1 with MAP_ANONYMOUS marks this as a host buffer, not the configuration space. A
    // wrong protection or flag is recorded, but the mapping still succeeds and has to be unmapped.
    void* memory = emulator.mmap(nullptr, 4096, c.protection, c.flags, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    EXPECT_EQ(emulator.violations().size(), before + (c.violation ? 1 : 0)) << c.protection << " " << c.flags;
    ASSERT_EQ(emulator.munmap(memory, 4096), 0);
  }
  // The first case records nothing, so the front entry belongs to the read-only one. On Linux
  // 0x8022 is MAP_POPULATE 0x8000, MAP_ANONYMOUS 0x20 and MAP_PRIVATE 0x2.
  EXPECT_EQ(emulator.violations().front(),
            "host buffer mapped with protection 0x1 and flags 0x8022, expected 0x3 and 0x8022");
}

TEST_F(AttachedDevice, InjectedFaultsFailTheCallAndAreLogged) {
  emulator.faults().requests[requests::NOTIFY_RESET] = EIO;
  EXPECT_EQ(request(requests::NOTIFY_RESET, 0), EIO);
  EXPECT_EQ(request(requests::STOP_MONITORING, 0), 0);
  ASSERT_EQ(emulator.log().size(), 2u);
  // The results are checked separately because describe() prints the call and its arguments but
  // not whether it failed.
  EXPECT_EQ(emulator.log()[0].result, -1);
  EXPECT_EQ(emulator.log()[1].result, 0);
  EXPECT_EQ(describe(emulator.log()), (Lines{"ioctl 0x4004ed2d 0x0", "ioctl 0xed22 0x0"}));
}

TEST_F(AttachedDevice, AFaultCanHitOneOccurrenceOfACallOrOfARequest) {
  // Occurrences count from 0. Without a request the count runs over all ioctls, with one over that
  // code alone. After the fixture's two calls, the first stop is ioctl 2 and gets EIO. The starts
  // are ioctls 3, 5 and 6, and the second of them, occurrence 1, gets EPERM.
  emulator.faults().occurrences = {
      {.call = Call::Ioctl, .occurrence = 2, .error = EIO},
      {.call = Call::Ioctl, .occurrence = 1, .error = EPERM, .request = requests::START_MONITORING}};
  // The fixture's attach and ID set were ioctl calls 0 and 1.
  EXPECT_EQ(request(requests::STOP_MONITORING, 0), EIO);
  EXPECT_EQ(request(requests::START_MONITORING, 0), 0);
  EXPECT_EQ(request(requests::STOP_MONITORING, 0), 0);
  EXPECT_EQ(request(requests::START_MONITORING, 0), EPERM);
  EXPECT_EQ(request(requests::START_MONITORING, 0), 0);
  // Two calls from the fixture and five from here; calls that failed by injection are counted too.
  EXPECT_EQ(emulator.calls(Call::Ioctl), 7u);
  EXPECT_EQ(emulator.calls(requests::START_MONITORING), 3u);
}

TEST_F(AttachedDevice, AFailedRequestHasNoEffect) {
  std::array<std::uint8_t, 64> memory{};
  AttachRecord record{3, 64, address_of(memory.data())};
  ASSERT_EQ(request(requests::ATTACH_BUFFER, address_of(&record)), 0);
  // Only the first detach is hit, so the same request repeated is occurrence 1 and goes through.
  // That the buffer is still attached in between shows the fault acts before the device does.
  emulator.faults().occurrences = {
      {.call = Call::Ioctl, .occurrence = 0, .error = EIO, .request = requests::DETACH_BUFFER}};
  EXPECT_EQ(request(requests::DETACH_BUFFER, 3), EIO);
  EXPECT_TRUE(emulator.device().buffer_attached(3));
  EXPECT_EQ(request(requests::DETACH_BUFFER, 3), 0);
  EXPECT_FALSE(emulator.device().buffer_attached(3));
}

TEST_F(AttachedDevice, FailedRegisterReadsReturnAllOnesFromTheirFirstOn) {
  emulator.store32(reg(0x3030), 5);
  // With n reads made so far, the next one has number n and still succeeds; number n + 1 and those
  // after it fail, whatever register they address.
  emulator.faults().reads_fail_from = emulator.calls(Call::RegisterRead) + 1;
  EXPECT_EQ(emulator.load32(reg(0x3030)), 5u);
  EXPECT_EQ(emulator.load32(reg(0x3030)), 0xFFFFFFFFu);
  EXPECT_EQ(emulator.load32(reg(0x302C)), 0xFFFFFFFFu);
  EXPECT_EQ(emulator.device().reg(0x3030), 5u) << "the device itself is unchanged";
}

TEST_F(AttachedDevice, AFailedUnmapOrCloseIsReportedAndCloseStillReleasesTheDescriptor) {
  emulator.faults().munmap = EINVAL;
  errno = 0;
  EXPECT_EQ(emulator.munmap(space, CONFIG_SPACE_BYTES), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(emulator.config_mappings(), 1u) << "the space stays mapped";
  // With the fault gone the same mapping can be released. This must come before the close, or
  // closing would add a violation of its own.
  emulator.faults().munmap.reset();
  ASSERT_EQ(emulator.munmap(space, CONFIG_SPACE_BYTES), 0);

  emulator.faults().close = EIO;
  errno = 0;
  // As on Linux, the descriptor is gone even though close reports an error, so a host must not
  // close it again.
  EXPECT_EQ(emulator.close(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(emulator.open_descriptors(), 0u);
  EXPECT_FALSE(emulator.device().ready());
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(AttachedDevice, StuckBitsSurviveEveryStore) {
  // The bit reads as 1 whatever is stored: storing 0 leaves 0x1, and storing 0x100 leaves 0x101.
  emulator.device().stick_bits(0x3030, 0x1);
  emulator.store32(reg(0x3030), 0);
  EXPECT_EQ(emulator.load32(reg(0x3030)), 1u);
  emulator.store32(reg(0x3030), 0x100);
  EXPECT_EQ(emulator.load32(reg(0x3030)), 0x101u);
  EXPECT_EQ(describe(emulator.log(), {Access::Kind::Load}), (Lines{"load 0x3030 0x1", "load 0x3030 0x101"}));
}

TEST_F(AttachedDevice, RecordsAccessesThatMissTheSpace) {
  // Built from a byte pointer because reg(2) would round down to offset 0.
  emulator.load32(reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uint8_t*>(space) + 2));
  std::uint32_t elsewhere = 0;
  emulator.store32(&elsewhere, 1);
  EXPECT_EQ(emulator.violations(),
            (Lines{"misaligned register access at 0x2", "register access outside the configuration space"}));
}

TEST_F(AttachedDevice, UnmapThenCloseEndsTheAttachment) {
  ASSERT_EQ(emulator.munmap(space, CONFIG_SPACE_BYTES), 0);
  ASSERT_EQ(emulator.close(fd), 0);
  EXPECT_EQ(emulator.open_descriptors(), 0u);
  EXPECT_EQ(emulator.config_mappings(), 0u);
  EXPECT_FALSE(emulator.device().ready());
  EXPECT_EQ(emulator.violations(), Lines{});

  // The closed descriptor is gone; a new one starts unattached.
  EXPECT_EQ(request(requests::STOP_MONITORING, 0), EBADF);
  fd = emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC);
  // An open descriptor without ATTACH gives ENODEV and a violation, whereas the closed one above
  // gave EBADF and no violation.
  EXPECT_EQ(request(requests::STOP_MONITORING, 0), ENODEV);
  EXPECT_EQ(emulator.violations(), Lines{"request 0xed22 before attach"});
}

TEST_F(AttachedDevice, RecordsTearDownInTheWrongOrder) {
  // Closing before unmapping succeeds but is recorded, so a host's wrong order shows up only in
  // the violations.
  ASSERT_EQ(emulator.close(fd), 0);
  EXPECT_EQ(emulator.violations(), Lines{"descriptor closed while the configuration space is mapped"});
  errno = 0;
  EXPECT_EQ(emulator.close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

// Does without the fixture, whose SetUp needs the very open and mapping that are made to fail
// here.
TEST(KernelDriver, OpenAndMapFaults) {
  Emulator emulator;
  emulator.faults().open = EACCES;
  errno = 0;
  EXPECT_EQ(emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EACCES);
  emulator.faults().open.reset();

  const int fd = emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC), -1) << "one handle at a time";
  EXPECT_EQ(errno, EBUSY);

  emulator.faults().config_mmap = ENOMEM;
  errno = 0;
  EXPECT_EQ(emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(emulator.config_mappings(), 0u);
  emulator.faults().config_mmap.reset();

  // Unlike a host buffer with wrong flags, a configuration mapping that is not both read-write and
  // shared is refused as well as recorded.
  EXPECT_EQ(emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0), MAP_FAILED);
  EXPECT_EQ(emulator.violations(), (Lines{"configuration space mapped without shared read-write access",
                                          "configuration space mapped without shared read-write access"}));
  // Refused and faulted calls are logged like successful ones: three opens, of which one
  // succeeded, and three mappings, of which none did.
  EXPECT_EQ(describe(emulator.log()), (Lines{"open", "open", "open", "mmap", "mmap", "mmap"}));
}

}  // namespace
}  // namespace zor::emulator
