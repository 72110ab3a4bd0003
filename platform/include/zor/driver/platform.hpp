#pragma once
// Platform: everything zor_driver asks of the operating system and of the ZOR
// kernel driver. The driver makes no system call and no register access except
// through one of these, so an emulated device can stand in for the real one.
//
// Calls follow the POSIX conventions: failures return -1 (MAP_FAILED for mmap)
// and leave the error number in errno.
//
// linux_platform() holds no state of its own: every device of a process, on
// any thread, may share it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zor::driver {

class Platform {
 public:
  virtual ~Platform() = default;

  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  // `argument` is the request's single argument: an integer, or a pointer cast to one.
  virtual int ioctl(int fd, unsigned long request, unsigned long argument) = 0;
  virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* address, std::size_t length) = 0;

  // Exactly one 32-bit access to a register of a mapped configuration space: a
  // load acquires and a store releases, so memory the host wrote before a store
  // is seen by whoever reads that store, and memory read after a load is no older.
  virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
  virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;

  virtual std::chrono::nanoseconds monotonic_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual std::size_t page_size() = 0;

  // Blocks every signal for the calling thread. Returns 0, or the error number.
  virtual int block_all_signals() = 0;
};

// The real operating system. One instance for the process.
Platform& linux_platform();

}  // namespace zor::driver
