// node_probe MODE NODE: uses the device node the way a program might, for the
// tests of zor-emulate. Exits 0 when every call it makes behaves as expected.
//   open-read-only  opens the node without O_RDWR (a violation), then exits 0
//   crash           the same, then aborts
//   dup             attaches through a dup, a dup2 and an F_DUPFD of the node's descriptor
//   relative        opens the node by a relative, unnormalised path and attaches
//   race            requests and mappings through a descriptor of the node racing
//                   its close on another thread, many times: each succeeds or
//                   fails with EBADF
//   host-buffer     maps a host buffer as the driver does, attaches, detaches and unmaps it
//   stat            stats and access-checks the node by path and by descriptor,
//                   and a regular file and a missing one beside it, through stat,
//                   statx and the __xstat family
//   stat-at-exit    opens, closes and stats the node, and stats it again from an
//                   exit handler registered before the first call that reaches
//                   the preloaded library, so that it runs after that library's
//                   own clean-up at exit
// Each of these makes one host fault the device must report, then exits 0:
//   buffer-flags        attaches a host buffer mapped without MAP_POPULATE
//   unmap-attached      unmaps a host buffer while it is attached
//   descriptor-command  starts the autoloader to take a descriptor with a stray bit set
//   descriptor-address  the same with a well-formed command and no length in the address
// node_probe node-faults NODE0 NODE1 NODE2 NODE3 makes one host fault on each
// node, in one process, and exits 0:
//   NODE0  attaches heap memory as a host buffer
//   NODE1  attaches stack memory as a host buffer
//   NODE2  attaches a mapping of this program's file as a host buffer
//   NODE3  resets the device through the mailbox and posts a start mark with
//          nothing loaded

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The stat entry points of programs built against an older C library, which
// this one still exports; no header declares them any more.
extern "C" {
int __xstat(int version, const char* path, struct stat* status);
int __xstat64(int version, const char* path, struct stat64* status);
int __lxstat(int version, const char* path, struct stat* status);
int __lxstat64(int version, const char* path, struct stat64* status);
int __fxstat(int version, int fd, struct stat* status);
int __fxstat64(int version, int fd, struct stat64* status);
int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags);
int __fxstatat64(int version, int directory, const char* path, struct stat64* status, int flags);
}

namespace {

// The struct stat layout version those programs pass on x86-64.
constexpr int STAT_VERSION = 1;

constexpr unsigned long ATTACH = 0xC008ED0A;
constexpr unsigned long ATTACH_BUFFER = 0xC008ED0B;
constexpr unsigned long DETACH_BUFFER = 0xC008ED0C;
constexpr unsigned long SET_ID = 0xC008ED0E;
constexpr unsigned long MAILBOX = 0xC008ED1F;
constexpr unsigned long STOP_MONITORING = 0xED22;

int fail(const char* what) {
  std::fprintf(stderr, "node_probe: %s: %s\n", what, std::strerror(errno));
  return 2;
}

// A character device that its owner, this user, may read and write.
bool is_node(const struct stat& status) {
  return S_ISCHR(status.st_mode) && (status.st_mode & 07777) == (S_IRUSR | S_IWUSR) && status.st_uid == ::getuid();
}

bool is_node(const struct statx& status) {
  return (status.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS && S_ISCHR(status.stx_mode) &&
         (status.stx_mode & 07777) == (S_IRUSR | S_IWUSR) && status.stx_uid == ::getuid() && status.stx_nlink == 1;
}

bool is_node(const struct stat64& status) { return is_node(*reinterpret_cast<const struct stat*>(&status)); }

// The node by path and by descriptor, and a regular file and a missing one, through statx.
int probe_statx(const char* path, int fd, const char* program, const char* missing) {
  struct statx status {};
  if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &status) != 0 || !is_node(status)) return fail("statx");
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0 || !is_node(status)) {
    return fail("statx without following links");
  }
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) != 0 || !is_node(status)) {
    return fail("statx of the descriptor");
  }
  if (::statx(AT_FDCWD, program, 0, STATX_BASIC_STATS, &status) != 0 || !S_ISREG(status.stx_mode)) {
    return fail("statx of a regular file");
  }
  if (::statx(AT_FDCWD, missing, 0, STATX_BASIC_STATS, &status) == 0 || errno != ENOENT) {
    return fail("statx of a missing file");
  }
  return 0;
}

// The same through the __xstat family.
int probe_xstat(const char* path, int fd, const char* program, const char* missing) {
  struct stat status {};
  struct stat64 status64 {};
  if (::__xstat(STAT_VERSION, path, &status) != 0 || !is_node(status)) return fail("__xstat");
  if (::__xstat64(STAT_VERSION, path, &status64) != 0 || !is_node(status64)) return fail("__xstat64");
  if (::__lxstat(STAT_VERSION, path, &status) != 0 || !is_node(status)) return fail("__lxstat");
  if (::__lxstat64(STAT_VERSION, path, &status64) != 0 || !is_node(status64)) return fail("__lxstat64");
  if (::__fxstat(STAT_VERSION, fd, &status) != 0 || !is_node(status)) return fail("__fxstat");
  if (::__fxstat64(STAT_VERSION, fd, &status64) != 0 || !is_node(status64)) return fail("__fxstat64");
  if (::__fxstatat(STAT_VERSION, AT_FDCWD, path, &status, 0) != 0 || !is_node(status)) return fail("__fxstatat");
  if (::__fxstatat64(STAT_VERSION, fd, "", &status64, AT_EMPTY_PATH) != 0 || !is_node(status64)) {
    return fail("__fxstatat64 of the descriptor");
  }
  // A layout this system does not have is the C library's to refuse.
  if (::__xstat(99, path, &status) == 0 || errno != EINVAL) return fail("__xstat of an unknown layout");
  if (::__xstat(STAT_VERSION, program, &status) != 0 || !S_ISREG(status.st_mode))
    return fail("__xstat of a regular file");
  if (::__xstat(STAT_VERSION, missing, &status) == 0 || errno != ENOENT) return fail("__xstat of a missing file");
  return 0;
}

constexpr std::size_t CONFIG_SPACE_BYTES = 512 * 1024;
constexpr int RACE_ROUNDS = 2000;

// One round: a thread makes requests (even rounds) or maps the configuration
// space (odd rounds) through `fd` until one fails, while this thread closes
// `fd` as soon as the other has started. The failure must be EBADF.
int race_close(int fd, int round) {
  std::atomic<bool> started{false};
  int error = 0;
  std::size_t mappings = 0;
  void* space = MAP_FAILED;
  std::thread requester([&] {
    started.store(true);
    for (;;) {
      if (round % 2 == 0) {
        if (::ioctl(fd, STOP_MONITORING, 0) == 0) continue;
      } else {
        void* mapped = ::mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
          space = mapped;
          ++mappings;
          continue;
        }
      }
      error = errno;
      return;
    }
  });
  while (!started.load()) std::this_thread::yield();
  const int closed = ::close(fd);
  const int close_error = errno;
  requester.join();
  for (; mappings > 0; --mappings) {
    if (::munmap(space, CONFIG_SPACE_BYTES) != 0) return fail("munmap");
  }
  if (closed != 0) {
    errno = close_error;
    return fail("close racing a request");
  }
  if (error != EBADF) {
    errno = error;
    return fail(round % 2 == 0 ? "request racing close" : "mapping racing close");
  }
  return 0;
}

// The node stays open through the first descriptor; each round races the close
// of a duplicate, so the emulated device is neither reopened nor left mapped.
int probe_race(const std::filesystem::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::ioctl(fd, ATTACH, 0) != 0) return fail("attach");
  for (int round = 0; round < RACE_ROUNDS; ++round) {
    const int copy = ::dup(fd);
    if (copy < 0) return fail("dup");
    if (const int failed = race_close(copy, round)) return failed;
  }
  return ::close(fd) == 0 ? 0 : fail("close");
}

int probe_stat(const std::filesystem::path& node, const char* program) {
  const char* path = node.c_str();
  struct stat status {};
  struct stat64 status64 {};
  if (::stat(path, &status) != 0 || !is_node(status)) return fail("stat");
  if (::lstat(path, &status) != 0 || !is_node(status)) return fail("lstat");
  if (::stat64(path, &status64) != 0 || !is_node(status64)) return fail("stat64");
  if (::lstat64(path, &status64) != 0 || !is_node(status64)) return fail("lstat64");
  if (::fstatat(AT_FDCWD, path, &status, 0) != 0 || !is_node(status)) return fail("fstatat");
  if (!std::filesystem::is_character_file(node)) return fail("std::filesystem::is_character_file");
  if (::access(path, R_OK | W_OK) != 0 || ::faccessat(AT_FDCWD, path, F_OK, 0) != 0) return fail("access");
  if (::euidaccess(path, R_OK | W_OK) != 0 || ::eaccess(path, R_OK) != 0) return fail("euidaccess");
  if (::access(path, X_OK) == 0 || errno != EACCES) return fail("access for execution");
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("open");
  if (::fstat(fd, &status) != 0 || !is_node(status)) return fail("fstat");
  if (::fstat64(fd, &status64) != 0 || !is_node(status64)) return fail("fstat64");
  if (::fstatat(fd, "", &status, AT_EMPTY_PATH) != 0 || !is_node(status)) return fail("fstatat of the descriptor");
  // Everything else is the C library's: this program, a descriptor of it, a missing file.
  if (::stat(program, &status) != 0 || !S_ISREG(status.st_mode)) return fail("stat of a regular file");
  const int file = ::open(program, O_RDONLY | O_CLOEXEC);
  if (file < 0 || ::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) return fail("fstat of a regular file");
  if (::fstatat(file, "", &status, AT_EMPTY_PATH) != 0 || !S_ISREG(status.st_mode)) return fail("fstatat of a file");
  if (::access(program, X_OK) != 0) return fail("access of a regular file");
  const std::string missing = node.string() + ".missing";
  if (::stat(missing.c_str(), &status) == 0 || errno != ENOENT) return fail("stat of a missing file");
  if (::access(missing.c_str(), F_OK) == 0 || errno != ENOENT) return fail("access of a missing file");
  if (const int failed = probe_statx(path, fd, program, missing.c_str())) return failed;
  if (const int failed = probe_xstat(path, fd, program, missing.c_str())) return failed;
  return ::close(file) == 0 && ::close(fd) == 0 ? 0 : fail("close");
}

// The node opened, attached and identified, as the driver leaves it before any other request.
int open_ready(const std::filesystem::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::ioctl(fd, ATTACH, 0) != 0 || ::ioctl(fd, SET_ID, 0) != 0) return -1;
  return fd;
}

struct AttachRecord {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};

// A host buffer mapped with `flags`, attached under `index`; unmapped before or after its detach.
// When the program maps the memory: after opening the node, or before, as a
// program that prepares its memory while it reads its files does.
enum class Mapped { AfterTheOpen, BeforeTheOpen };

int probe_host_buffer(const std::filesystem::path& node, int flags, bool unmap_while_attached,
                      Mapped when = Mapped::AfterTheOpen) {
  constexpr std::size_t BYTES = 64 * 1024;
  constexpr std::uint32_t INDEX = 3;
  void* memory = MAP_FAILED;
  if (when == Mapped::BeforeTheOpen) memory = ::mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, flags, -1, 0);
  const int fd = open_ready(node);
  if (fd < 0) return fail("open and attach");
  if (when == Mapped::AfterTheOpen) memory = ::mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (memory == MAP_FAILED) return fail("mmap");
  AttachRecord record{INDEX, BYTES, reinterpret_cast<std::uint64_t>(memory)};
  if (::ioctl(fd, ATTACH_BUFFER, &record) != 0) return fail("attach host buffer");
  if (unmap_while_attached && ::munmap(memory, BYTES) != 0) return fail("munmap");
  if (::ioctl(fd, DETACH_BUFFER, INDEX) != 0) return fail("detach host buffer");
  if (!unmap_while_attached && ::munmap(memory, BYTES) != 0) return fail("munmap");
  return ::close(fd) == 0 ? 0 : fail("close");
}

// The autoloader started to take a descriptor with `address` and `command`,
// waited for until it is no longer busy.
int probe_descriptor_start(const std::filesystem::path& node, std::uint32_t address, std::uint32_t command) {
  const int fd = open_ready(node);
  if (fd < 0) return fail("open and attach");
  void* space = ::mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (space == MAP_FAILED) return fail("mmap of the configuration space");
  auto* words = static_cast<volatile std::uint32_t*>(space);
  constexpr std::size_t CONTROL = 0x2068 / 4;
  constexpr std::size_t ADDRESS = 0x206C / 4;
  constexpr std::uint32_t BUSY = 0x100;
  words[CONTROL] = 0;
  words[ADDRESS] = address;
  words[CONTROL] = command;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((words[CONTROL] & BUSY) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      errno = ETIMEDOUT;
      return fail("autoloader start");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (::munmap(space, CONFIG_SPACE_BYTES) != 0) return fail("munmap of the configuration space");
  return ::close(fd) == 0 ? 0 : fail("close");
}

// Attaches `size` bytes at `memory` under index 3 and detaches them again.
int attach_and_detach(const char* node, const void* memory, std::size_t size) {
  constexpr std::uint32_t INDEX = 3;
  const int fd = open_ready(node);
  if (fd < 0) return fail("open and attach");
  AttachRecord record{INDEX, static_cast<std::uint32_t>(size), reinterpret_cast<std::uint64_t>(memory)};
  if (::ioctl(fd, ATTACH_BUFFER, &record) != 0) return fail("attach host buffer");
  if (::ioctl(fd, DETACH_BUFFER, INDEX) != 0) return fail("detach host buffer");
  return ::close(fd) == 0 ? 0 : fail("close");
}

// A mailbox reset, as the bring-up makes it, then the session's start mark:
// nothing was loaded, so nothing runs to take it.
int start_mark_after_reset(const char* node) {
  const int fd = open_ready(node);
  if (fd < 0) return fail("open and attach");
  std::uint32_t sent[5] = {0x4078020E, 0, 0, 0, 0};
  std::uint32_t received[5] = {};
  struct {
    std::uint64_t sent;
    std::uint64_t received;
  } exchange{reinterpret_cast<std::uint64_t>(sent), reinterpret_cast<std::uint64_t>(received)};
  if (::ioctl(fd, MAILBOX, &exchange) != 0) return fail("mailbox reset");
  void* space = ::mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (space == MAP_FAILED) return fail("mmap of the configuration space");
  auto* words = static_cast<volatile std::uint32_t*>(space);
  words[0x3044 / 4] = 0x800;
  words[0x302C / 4] = 1;
  // The device thread looks within milliseconds; nothing ever clears the mark.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (::munmap(space, CONFIG_SPACE_BYTES) != 0) return fail("munmap of the configuration space");
  return ::close(fd) == 0 ? 0 : fail("close");
}

// One host fault on each of four nodes, in one process.
int probe_node_faults(char** nodes, const char* program) {
  std::vector<std::uint8_t> heap(4096, 0);
  if (const int failed = attach_and_detach(nodes[0], heap.data(), heap.size())) return failed;
  std::uint8_t stack[512] = {};
  if (const int failed = attach_and_detach(nodes[1], stack, sizeof stack)) return failed;
  const int file = ::open(program, O_RDONLY | O_CLOEXEC);
  if (file < 0) return fail("open of this program");
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, file, 0);
  if (mapped == MAP_FAILED) return fail("mmap of this program");
  if (const int failed = attach_and_detach(nodes[2], mapped, 4096)) return failed;
  if (::munmap(mapped, 4096) != 0 || ::close(file) != 0) return fail("unmap of this program");
  return start_mark_after_reset(nodes[3]);
}

}  // namespace

// The node `stat-at-exit` stats from its exit handler.
const char* node_at_exit = nullptr;

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "node-faults") return probe_node_faults(argv + 2, argv[0]);
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode == "stat-at-exit") {
    node_at_exit = argv[2];
    std::atexit([] {
      struct stat status {};
      if (::stat(node_at_exit, &status) != 0 || !S_ISCHR(status.st_mode)) {
        std::fprintf(stderr, "node_probe: at exit, %s is no character device\n", node_at_exit);
        std::_Exit(1);
      }
    });
    const int fd = ::open(node_at_exit, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::close(fd) != 0) return fail("open and close");
    struct stat status {};
    return ::stat(node_at_exit, &status) == 0 && S_ISCHR(status.st_mode) ? 0 : fail("stat");
  }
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
  if (mode == "host-buffer") return probe_host_buffer(node, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, false);
  if (mode == "host-buffer-mapped-first") {
    return probe_host_buffer(node, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, false, Mapped::BeforeTheOpen);
  }
  if (mode == "buffer-flags") return probe_host_buffer(node, MAP_PRIVATE | MAP_ANONYMOUS, false);
  if (mode == "buffer-flags-mapped-first") {
    return probe_host_buffer(node, MAP_PRIVATE | MAP_ANONYMOUS, false, Mapped::BeforeTheOpen);
  }
  if (mode == "unmap-attached") return probe_host_buffer(node, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, true);
  if (mode == "descriptor-command") return probe_descriptor_start(node, 0x2000400, 0x10113F);
  if (mode == "descriptor-address") return probe_descriptor_start(node, 0x2000000, 0x10013F);
  if (mode == "race") return probe_race(node);
  if (mode == "stat") return probe_stat(node, argv[0]);
  // `node` is a pattern here: every path the C library's glob finds for it, one a line.
  if (mode == "glob") {
    glob_t matches{};
    const int result = ::glob(node.c_str(), 0, nullptr, &matches);
    for (std::size_t i = 0; result == 0 && i < matches.gl_pathc; ++i) std::printf("%s\n", matches.gl_pathv[i]);
    ::globfree(&matches);
    return result == 0 ? 0 : 1;
  }
  return 2;
}
