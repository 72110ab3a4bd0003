#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include "zor/emulator/emulator.hpp"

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
  emulator.store32(space + 0x100, 1);  // before attach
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

}  // namespace
}  // namespace zor::emulator
