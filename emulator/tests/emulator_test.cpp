#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zor/emulator/device_map.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/emulator/load_registers.hpp"
#include "zor/emulator/secondary_loader.hpp"

namespace zor::emulator {
namespace {

TEST(RequestCodes, EncodeDirectionSizeTypeAndNumber) {
  EXPECT_EQ(requests::ATTACH, 0xC008ED0Au);
  EXPECT_EQ(requests::ATTACH_BUFFER, 0xC008ED0Bu);
  EXPECT_EQ(requests::DETACH_BUFFER, 0xC008ED0Cu);
  EXPECT_EQ(requests::SET_ID, 0xC008ED0Eu);
  EXPECT_EQ(requests::DETACH_ALL_BUFFERS, 0xED12u);
  EXPECT_EQ(requests::MAILBOX, 0xC008ED1Fu);
  EXPECT_EQ(requests::NOTIFY_RESET, 0x4004ED2Du);
  EXPECT_EQ(requests::SET_SECONDARY_ID, 0x4008ED2Fu);
}

// Traces of what the device saw name its registers as the driver's traces do.
TEST(RegisterNames, NameEachRegisterOrGiveItsOffset) {
  struct Named {
    std::uint32_t offset;
    const char* expected;
  };
  for (const Named& named :
       {Named{0x2000, "CCSR"}, Named{0x2068, "autoloader control"}, Named{0x206C, "autoloader address"},
        Named{0x2070, "autoloader data"}, Named{0x302C, "HSP mark"}, Named{0x3030, "HSP acknowledge"},
        Named{0x3044, "host interface"}, Named{0x5404, "exchange buffer 0"}, Named{0x7004, "exchange buffer 7"},
        Named{0x1B804, "exchange buffer 8"}, Named{0x1D404, "exchange buffer 15"}, Named{0x1234, "0x1234"},
        Named{0x302E, "0x302e"}, Named{0x1DC04, "0x1dc04"}}) {
    EXPECT_EQ(registers::name(named.offset), named.expected);
  }
}

// ... and its requests as the driver's traces do, by the codes the device answers.
TEST(RequestNames, NameEachRequestOrGiveItsCode) {
  struct Named {
    unsigned long code;
    const char* expected;
  };
  for (const Named& named :
       {Named{0xC008ED0A, "attach ZOR"}, Named{0xC008ED0E, "set ZOR ID"},
        Named{requests::ATTACH_BUFFER, "attach host buffer"}, Named{requests::DETACH_BUFFER, "detach host buffer"},
        Named{0xED12, "detach all host buffers"}, Named{0xC008ED1F, "mailbox exchange"},
        Named{requests::STOP_MONITORING, "stop monitoring"}, Named{requests::START_MONITORING, "start monitoring"},
        Named{requests::ACCUMULATE_ERRORS, "accumulate errors"}, Named{0x4004ED2D, "notify reset"},
        Named{0x4008ED2F, "set secondary ID"}, Named{0xED99, "0xed99"}, Named{0, "0x0"}}) {
    EXPECT_EQ(requests::name(named.code), named.expected);
  }
}

TEST(Emulator, AnswersOnlyItsNode) {
  Emulator emulator("/dev/zor7");
  errno = 0;
  EXPECT_EQ(emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = emulator.open("/dev/zor7", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(emulator.ioctl(fd + 1, requests::ATTACH, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(emulator.ioctl(fd, 0xED99, 0), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(emulator.close(fd), 0);
  EXPECT_EQ(emulator.open_descriptors(), 0u);
  EXPECT_TRUE(emulator.violations().empty());
}

TEST(Emulator, RecordsViolationsOfTheHost) {
  Emulator emulator;
  const int fd = emulator.open("/dev/zor0", O_RDWR);
  EXPECT_EQ(emulator.mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  auto* space = static_cast<std::uint32_t*>(
      emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(space, MAP_FAILED);
  emulator.store32(space + 0x100, 1);                               // before attach
  EXPECT_EQ(emulator.ioctl(fd, requests::STOP_MONITORING, 0), -1);  // before attach
  ASSERT_EQ(emulator.violations().size(), 4u);
  EXPECT_EQ(emulator.violations()[0], "node opened without O_CLOEXEC");
  EXPECT_EQ(emulator.violations()[1], "configuration space mapped with length 0x1000 at offset 0x0");
  EXPECT_EQ(emulator.violations()[2], "register access at 0x400 before attach and ID set");
  EXPECT_EQ(emulator.violations()[3], "request 0xed22 before attach");
}

TEST(Emulator, VirtualClockRunsScheduledWork) {
  Emulator emulator;
  bool done = false;
  emulator.device().schedule(std::chrono::seconds(10), [&] { done = true; });
  emulator.sleep_for(std::chrono::seconds(9));
  EXPECT_FALSE(done);
  emulator.sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(done);
}

// A device thread sees host stores only through the fingerprint, so every
// register the model acts on must move it, and a register it ignores must not.
TEST(EmulatedDevice, RegisterFingerprintMovesWithEveryModelledRegister) {
  Emulator emulator;
  EmulatedDevice& device = emulator.device();
  for (std::uint32_t offset : {registers::CCSR, registers::AUTOLOADER_CONTROL, registers::AUTOLOADER_DATA,
                               registers::HSP_MARK, registers::HSP_ACKNOWLEDGE, registers::HOST_INTERFACE,
                               registers::exchange_buffer(0), registers::exchange_buffer(15)}) {
    SCOPED_TRACE(offset);
    const std::uint64_t before = device.modelled_registers_fingerprint();
    device.set_reg(offset, device.reg(offset) ^ 0x10);
    EXPECT_NE(device.modelled_registers_fingerprint(), before);
  }
  const std::uint64_t before = device.modelled_registers_fingerprint();
  device.set_reg(0x4000, 0x1234);
  EXPECT_EQ(device.modelled_registers_fingerprint(), before);
}

TEST(EmulatedDevice, ScheduledWorkIsPendingUntilItRuns) {
  Emulator emulator;
  EmulatedDevice& device = emulator.device();
  EXPECT_FALSE(device.has_scheduled_work());
  bool ran = false;
  device.schedule(std::chrono::milliseconds(1), [&] { ran = true; });
  EXPECT_TRUE(device.has_scheduled_work());
  emulator.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(device.has_scheduled_work());
}

// After the thread has backed off, a store that starts a hand-over (here the
// autoloader's start) is still taken up, and a woken thread stops promptly.
TEST(DeviceThread, TakesUpAStoreAfterIdlingAndStops) {
  using namespace std::chrono_literals;
  Emulator emulator("/dev/zor0", Timing::RealTime);
  emulator.autoloader().take_starts_from_registers();
  emulator.autoloader().set_busy_time(100us);
  DeviceThread thread(emulator);
  std::this_thread::sleep_for(DeviceThread::IDLE_SPELL + 20ms);
  emulator.device().set_reg(registers::AUTOLOADER_CONTROL, 0x10013F);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (emulator.device().reg(registers::AUTOLOADER_CONTROL) != 0x10003Fu &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(emulator.device().reg(registers::AUTOLOADER_CONTROL), 0x10003Fu);
  thread.wake();
}

// The host unmaps the transport buffer while the device's thread may be
// reading it (its digest when it clears the mark): the device lets go of the
// memory under its lock before it goes, so the process survives, the unmap is
// reported each time, and the device finishes the hand-over without the
// memory.
TEST(DeviceThread, MemoryUnmappedUnderItIsLetGoBeforeItGoes) {
  using namespace std::chrono_literals;
  Emulator emulator("/dev/zor0", Timing::RealTime);
  const int fd = emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC);
  ASSERT_EQ(emulator.ioctl(fd, requests::ATTACH, 0), 0);
  ASSERT_EQ(emulator.ioctl(fd, requests::SET_ID, 0), 0);
  auto* space = static_cast<std::uint32_t*>(
      emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  emulator.secondary_loader().set_take_time(2ms);
  // The registers as a load holds them (`loading`) and leaves them.
  const auto load_registers = [&](bool loading) {
    using namespace load_registers;
    emulator.device().set_reg(registers::HOST_INTERFACE, HOST_INTERFACE_VALUE);
    for (unsigned instance = 0; instance < INSTANCES; ++instance) {
      emulator.device().set_reg(registers::exchange_buffer(instance), instance < 8 ? PRIMARY_CONTROL
                                                                      : loading    ? LOADING_CONTROL
                                                                                   : SECONDARY_CONTROL);
    }
  };
  DeviceThread thread(emulator);
  const std::chrono::microseconds unmapped_after[] = {0us, 500us, 1500us, 2500us};
  for (const auto after : unmapped_after) {
    SCOPED_TRACE(after.count());
    load_registers(true);
    emulator.device().set_stage(EmulatedDevice::Stage::SecondaryLoader);
    const std::size_t bytes = transport_format::BUFFER_BYTES;
    void* memory =
        emulator.mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::memset(memory, 0xFF, bytes);  // the execute sentinel
    const requests::AttachRecord record{0, static_cast<std::uint32_t>(bytes), reinterpret_cast<std::uint64_t>(memory)};
    ASSERT_EQ(emulator.ioctl(fd, requests::ATTACH_BUFFER, reinterpret_cast<unsigned long>(&record)), 0);
    // The mark, after a look that finds the last one cleared, and its read-back.
    emulator.load32(space + registers::HSP_MARK / 4);
    emulator.store32(space + registers::HSP_MARK / 4, 1);
    emulator.load32(space + registers::HSP_MARK / 4);
    std::this_thread::sleep_for(after);
    ASSERT_EQ(emulator.munmap(memory, bytes), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (emulator.device().reg(registers::HSP_MARK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(emulator.device().reg(registers::HSP_MARK), 0u);
    load_registers(false);
    ASSERT_EQ(emulator.ioctl(fd, requests::DETACH_BUFFER, 0), 0);
  }
  EXPECT_EQ(emulator.violations(), std::vector<std::string>(std::size(unmapped_after),
                                                            "host memory of buffer index 0 unmapped while attached"));
  thread.wake();
  emulator.munmap(space, CONFIG_SPACE_BYTES);
  emulator.close(fd);
}

// The signals a thread of this process blocks, as the kernel reports them.
std::uint64_t blocked_signals(const std::string& task) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no signal mask for task " << task;
  return 0;
}

std::set<std::string> tasks() {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    found.insert(entry.path().filename().string());
  }
  return found;
}

// A Ctrl-C meant for the host program must never land on the device's thread,
// not even in the moment after it starts; and starting it leaves the signals
// its creator takes as they were.
TEST(DeviceThread, TakesNoSignalsAndLeavesItsCreatorsAlone) {
  Emulator emulator("/dev/zor0", Timing::RealTime);
  const std::string creator = std::to_string(::gettid());
  const std::uint64_t creator_mask = blocked_signals(creator);
  const std::set<std::string> before = tasks();
  DeviceThread thread(emulator);
  std::string device_task;
  for (const std::string& task : tasks()) {
    if (!before.contains(task)) device_task = task;
  }
  ASSERT_FALSE(device_task.empty());
  const std::uint64_t stops = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  EXPECT_EQ(blocked_signals(device_task) & stops, stops);
  EXPECT_EQ(blocked_signals(creator), creator_mask);
}

}  // namespace
}  // namespace zor::emulator
