#pragma once
// Test helper: character device nodes made with mknod, standing for ZOR
// devices. Making one needs CAP_MKNOD; where it is refused, the caller skips.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zor::testing {

// The device number the nodes get: the kernel's null device, harmless should anything open one.
inline constexpr unsigned int NODE_MAJOR = 1;
inline constexpr unsigned int NODE_MINOR = 3;

// Makes a character device node at `path`, readable and writable by all; 0 or the errno.
inline int make_character_device(const std::string& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(NODE_MAJOR, NODE_MINOR)) != 0) return errno;
  // The umask may have taken bits away.
  if (::chmod(path.c_str(), 0666) != 0) return errno;
  return 0;
}

}  // namespace zor::testing

// Makes the node or skips the test, saying why.
#define ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(path)                                                            \
  do {                                                                                                     \
    if (const int zor_mknod_error_ = ::zor::testing::make_character_device(path); zor_mknod_error_ != 0) { \
      GTEST_SKIP() << "cannot make a character device node (mknod " << (path)                              \
                   << "): " << std::strerror(zor_mknod_error_);                                            \
    }                                                                                                      \
  } while (false)
