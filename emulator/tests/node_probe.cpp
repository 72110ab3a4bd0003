// node_probe MODE NODE: uses the device node the way a program might, for the
// tests of zor-emulate. Exits 0 when every call it makes behaves as expected.
//   open-read-only  opens the node without O_RDWR (a violation), then exits 0
//   crash           the same, then aborts
//   dup             attaches through a dup, a dup2 and an F_DUPFD of the node's descriptor
//   relative        opens the node by a relative, unnormalised path and attaches

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr unsigned long ATTACH = 0xC008ED0A;
constexpr unsigned long STOP_MONITORING = 0xED22;

int fail(const char* what) {
  std::fprintf(stderr, "node_probe: %s: %s\n", what, std::strerror(errno));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path node = argv[2];
  if (mode == "open-read-only" || mode == "crash") {
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open");
    if (mode == "crash") std::abort();
    return 0;
  }
  if (mode == "dup") {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open");
    const int copy = ::dup(fd);
    if (copy < 0 || ::ioctl(copy, ATTACH, 0) != 0) return fail("attach through dup");
    const int second = ::dup2(fd, 100);
    if (second != 100 || ::ioctl(second, STOP_MONITORING, 0) != 0) return fail("request through dup2");
    const int third = ::fcntl(fd, F_DUPFD_CLOEXEC, 200);
    if (third < 200 || ::ioctl(third, STOP_MONITORING, 0) != 0) return fail("request through F_DUPFD");
    ::close(fd);
    if (::ioctl(copy, STOP_MONITORING, 0) != 0) return fail("request after closing the original");
    return ::close(copy) == 0 && ::close(second) == 0 && ::close(third) == 0 ? 0 : fail("close");
  }
  if (mode == "relative") {
    std::filesystem::current_path(node.parent_path());
    const std::string path = "./" + node.filename().string() + "/../" + node.filename().string();
    // "zor0/../zor0" is lexically the node itself, whether or not a file of that name exists.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, ATTACH, 0) != 0) return fail("attach through a relative path");
    return ::close(fd) == 0 ? 0 : fail("close");
  }
  return 2;
}
