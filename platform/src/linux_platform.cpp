#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "zor/driver/platform.hpp"

namespace zor::driver {

namespace {

class LinuxPlatform final : public Platform {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, unsigned long argument) override { return ::ioctl(fd, request, argument); }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    return ::mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }

  // One volatile 32-bit access, as a device register needs, made atomic: an
  // acquire load and a release store order the host's memory accesses around
  // the register the way the protocol's fences do on hardware, in a form a
  // thread checker sees when the "device" is a thread of this process.
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    return __atomic_load_n(address, __ATOMIC_ACQUIRE);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    __atomic_store_n(address, value, __ATOMIC_RELEASE);
  }

  std::chrono::nanoseconds monotonic_now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  std::size_t page_size() override { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  int block_all_signals() override {
    sigset_t all;
    if (::sigfillset(&all) != 0) return errno;
    return ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
};

}  // namespace

Platform& linux_platform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace zor::driver
