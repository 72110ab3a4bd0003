// The Linux platform against the real operating system, where no ZOR device is needed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zor/driver/device.hpp"

namespace zor::driver {
namespace {

// Tests Device::open and the platform functions on an ordinary machine. The failed opens are
// judged by the DriverError::Io they return, whose operation names the step that failed, and by
// the number of open descriptors before and after. The other tests use a local variable as the
// register and the test thread's own signal mask.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted too, so only the difference between two counts means
  // anything.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A regular file of `size` bytes that is removed again at the end of the test.
class TemporaryFile {
 public:
  explicit TemporaryFile(off_t size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zor-node-XXXXXX").string();
    // mkstemp replaces the six X characters in place, so the pattern holds the real file name
    // afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0 || ::ftruncate(fd, size) != 0) ADD_FAILURE() << "cannot create a temporary file";
    if (fd >= 0) ::close(fd);
    path_ = pattern;
  }
  ~TemporaryFile() { std::filesystem::remove(path_); }
  // A copy would remove the same path a second time, perhaps while the other object still needs
  // the file.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LinuxPlatform, MissingNodeFailsToOpenWithEnoent) {
  auto device = Device::open("/nonexistent/zor0");
  ASSERT_FALSE(device);
  const auto* io = device.error().get<DriverError::Io>();
  ASSERT_NE(io, nullptr) << device.error().debug();
  EXPECT_EQ(io->operation, "open ZOR device");
  EXPECT_EQ(io->source.value(), ENOENT);
}

TEST(LinuxPlatform, RegularFileOpensAndMapsButRefusesTheAttachRequest) {
  const TemporaryFile node(0x80000);
  const std::size_t descriptors_before = open_descriptor_count();

  auto device = Device::open(node.path());
  ASSERT_FALSE(device);
  const auto* io = device.error().get<DriverError::Io>();
  ASSERT_NE(io, nullptr) << device.error().debug();
  EXPECT_EQ(io->operation, "attach ZOR");  // so the open and the mapping succeeded
  // A regular file does not know the device's request, and the kernel answers ENOTTY.
  EXPECT_EQ(io->source.value(), ENOTTY);
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST(LinuxPlatform, RegisterAccessesReachMemoryUnchanged) {
  volatile std::uint32_t word = 0;
  linux_platform().store32(&word, 0xDEADBEEF);
  EXPECT_EQ(word, 0xDEADBEEFu);
  word = 0x12345678;
  EXPECT_EQ(linux_platform().load32(&word), 0x12345678u);
}

TEST(LinuxPlatform, BlocksEverySignalOfTheCallingThread) {
  sigset_t before;
  // With a null new set the call only reads the mask, which is kept here so the test can put it
  // back.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

  ASSERT_TRUE(block_device_interrupt_signals());
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGRTMIN})
    EXPECT_EQ(::sigismember(&after, signal), 1) << signal;

  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace zor::driver
