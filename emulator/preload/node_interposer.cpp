// Preloaded into a program by zor-emulate: the emulated ZOR device answers at
// one device node (ZOR_EMULATE_NODE) through the program's own open, ioctl,
// mmap, munmap and close calls (and stat, statx, access and dup say what they
// would of a character device), while every other file goes to the C library
// untouched. Anonymous mappings and unmaps go to the C library too, but once
// the node exists they are noted, so that an attach can check how its buffer
// was mapped and an unmap of attached memory is a violation. A device thread runs the device model in real time; the
// program's register accesses land in the shared configuration space, which the model reads from there.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zor/emulator/device_map.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"

namespace {

using zor::emulator::Emulator;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

class EmulatedNode;
// The node once its path was first opened; cleared before it is destroyed.
std::atomic<EmulatedNode*> created_node{nullptr};

// The emulated node: created on first use, its device thread stopped at exit.
class EmulatedNode {
 public:
  static EmulatedNode* instance() {
    static EmulatedNode* node = create();
    return node;
  }

  int open(int flags) {
    std::lock_guard lock(mutex_);
    // A real descriptor reserves the number, so it can never shadow a file of the program.
    const int reserved = next<int (*)(const char*, int, ...)>("open")("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserved < 0) return -1;
    const int emulated = emulator_.open(node_path_.c_str(), flags);
    stamp();
    if (emulated < 0) {
      const int error = errno;
      next<int (*)(int)>("close")(reserved);
      errno = error;
      return -1;
    }
    descriptors_[reserved] = emulated;
    return reserved;
  }

  bool owns(int fd) {
    std::lock_guard lock(mutex_);
    return descriptors_.contains(fd);
  }

  // Every call below may race a close of `fd` on another thread: a descriptor
  // that is gone by the time the lock is taken fails with EBADF, as the kernel does.
  int close(int fd) {
    std::lock_guard lock(mutex_);
    const auto emulated = emulated_descriptor(fd);
    if (!emulated) return -1;
    descriptors_.erase(fd);
    next<int (*)(int)>("close")(fd);
    // The open file stays until its last duplicate is closed.
    for (const auto& [other, same] : descriptors_) {
      if (same == *emulated) return 0;
    }
    const auto result = emulator_.close(*emulated);
    stamp();
    return result;
  }

  int ioctl(int fd, unsigned long request, unsigned long argument) {
    std::lock_guard lock(mutex_);
    const auto emulated = emulated_descriptor(fd);
    if (!emulated) return -1;
    if (request == zor::emulator::requests::ATTACH_BUFFER && argument != 0) check_buffer_mapping(argument);
    const auto result = emulator_.ioctl(*emulated, request, argument);
    stamp();
    return result;
  }

  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    std::lock_guard lock(mutex_);
    const auto emulated = emulated_descriptor(fd);
    if (!emulated) return MAP_FAILED;
    const auto result = emulator_.mmap(address, length, protection, flags, *emulated, offset);
    stamp();
    return result;
  }

  // `duplicate` (a new descriptor of the reserved file, made by the caller)
  // now names the same open node as `fd`.
  int duplicated(int fd, int duplicate) {
    std::lock_guard lock(mutex_);
    if (duplicate < 0) return duplicate;
    const auto emulated = emulated_descriptor(fd);
    if (!emulated) {
      const int error = errno;
      next<int (*)(int)>("close")(duplicate);
      errno = error;
      return -1;
    }
    descriptors_[duplicate] = *emulated;
    return duplicate;
  }

  // A descriptor of the program that dup2/dup3 is about to replace.
  void replaced(int fd) {
    std::lock_guard lock(mutex_);
    if (descriptors_.contains(fd)) close(fd);
  }

  bool is_config_space(void* address) { return address == emulator_.device().config_space(); }

  // An anonymous mapping the program made: host buffers are made of these.
  void mapped_anonymous(void* address, std::size_t length, int protection, int flags) {
    std::lock_guard lock(mutex_);
    forget_mappings(address, length);
    host_mappings_[reinterpret_cast<std::uintptr_t>(address)] = HostMapping{length, protection, flags};
  }

  // The program unmaps memory other than the configuration space: memory the
  // device may still reach through an attached buffer is a violation.
  void unmapping(void* address, std::size_t length) {
    std::lock_guard lock(mutex_);
    auto* begin = static_cast<std::uint8_t*>(address);
    zor::emulator::EmulatedDevice& device = emulator_.device();
    for (std::uint32_t index : device.attached_indexes()) {
      const auto memory = device.host_buffer(index);
      if (memory.data() < begin + length && begin < memory.data() + memory.size()) {
        device.violation(fmt::format("host memory of buffer index {} unmapped while attached", index));
      }
    }
    forget_mappings(address, length);
  }

  int munmap(void* address, std::size_t length) {
    std::lock_guard lock(mutex_);
    const auto result = emulator_.munmap(address, length);
    stamp();
    return result;
  }

  const std::string& node_path() const { return node_path_; }

  ~EmulatedNode() {
    created_node.store(nullptr, std::memory_order_release);
    device_thread_.reset();
    // At exit, with nowhere left to report to, a failure to write the report or
    // the trace (a full disk, memory exhausted) must not abort the command.
    try {
      report();
      write_trace();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "zor-emulate: cannot write the report or trace: %s\n", error.what());
    }
  }

 private:
  explicit EmulatedNode(std::string node_path)
      : node_path_(std::move(node_path)), emulator_(node_path_, zor::emulator::Timing::RealTime) {
    open_report();
    apply_history_setting();
    emulator_.device().note("register stores are seen from register state only; autoloader words are not checked");
    // The program lays its host pages out at the system's page size, not at this platform's.
    emulator_.device().set_host_page_size(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    if (const char* trace = std::getenv("ZOR_EMULATE_TRACE"); trace != nullptr && *trace != '\0') {
      emulator_.device().set_activity_observer([this](const zor::emulator::EmulatedDevice::Activity& activity) {
        activities_.push_back({activity, std::chrono::steady_clock::now()});
      });
    }
    device_thread_ = std::make_unique<zor::emulator::DeviceThread>(emulator_);
  }

  // ZOR_EMULATE_HISTORY=N keeps the latest N accesses (and their times) for
  // the trace instead of the default.
  void apply_history_setting() {
    const char* text = std::getenv("ZOR_EMULATE_HISTORY");
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    const unsigned long long kept = std::strtoull(text, &end, 10);
    if (*end != '\0') return;
    zor::emulator::HistoryLimits limits = emulator_.history_limits();
    limits.accesses = static_cast<std::size_t>(kept);
    emulator_.set_history_limits(limits);
    stamps_.set_limit(limits.accesses);
  }

  static EmulatedNode* create() {
    const char* path = std::getenv("ZOR_EMULATE_NODE");
    if (path == nullptr || *path == '\0') return nullptr;
    static EmulatedNode node(path);
    return &node;
  }

  // With ZOR_EMULATE_REPORT, zor-emulate reads what the device saw from that
  // file once the command has ended, however it ended: each line is written as
  // it happens ("opened", then "note TEXT" and "violation TEXT").
  void open_report() {
    const char* path = std::getenv("ZOR_EMULATE_REPORT");
    if (path == nullptr || *path == '\0') return;
    report_fd_ = next<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (report_fd_ < 0) return;
    report_line("opened");
    emulator_.device().set_reporter(
        [this](bool violation, const std::string& what) { report_line((violation ? "violation " : "note ") + what); });
  }

  void report_line(std::string line) {
    line += '\n';
    // One write per line, so that lines of a dying process are never torn.
    [[maybe_unused]] const auto written = ::write(report_fd_, line.data(), line.size());
  }

  // How the driver maps every host buffer it attaches.
  static constexpr int BUFFER_PROTECTION = PROT_READ | PROT_WRITE;
  static constexpr int BUFFER_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;

  struct HostMapping {
    std::size_t length;
    int protection;
    int flags;
  };

  // An attach names memory the program mapped as the driver maps host buffers.
  void check_buffer_mapping(unsigned long argument) {
    zor::emulator::requests::AttachRecord record{};
    std::memcpy(&record, reinterpret_cast<const void*>(argument), sizeof record);
    if (record.size == 0 || record.address == 0) return;  // refused by the request itself
    const std::uintptr_t begin = record.address;
    auto found = host_mappings_.upper_bound(begin);
    if (found == host_mappings_.begin() ||
        std::prev(found)->first + std::prev(found)->second.length < begin + record.size) {
      emulator_.device().violation(fmt::format(
          "host buffer index {} at {:#x} lies in no anonymous mapping of the program, expected memory mapped with "
          "protection {:#x} and flags {:#x}",
          record.index, begin, BUFFER_PROTECTION, BUFFER_FLAGS));
      return;
    }
    const HostMapping& mapping = std::prev(found)->second;
    if (mapping.protection != BUFFER_PROTECTION || mapping.flags != BUFFER_FLAGS) {
      emulator_.device().violation(
          fmt::format("host buffer index {} mapped with protection {:#x} and flags {:#x}, expected {:#x} and {:#x}",
                      record.index, mapping.protection, mapping.flags, BUFFER_PROTECTION, BUFFER_FLAGS));
    }
  }

  // Drops what is known of the pages from `address` to `address + length`;
  // the rest of each mapping, outside them, stays known.
  void forget_mappings(void* address, std::size_t length) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = begin + length;
    auto entry = host_mappings_.upper_bound(begin);
    if (entry != host_mappings_.begin()) --entry;
    while (entry != host_mappings_.end() && entry->first < end) {
      const std::uintptr_t start = entry->first;
      const HostMapping mapping = entry->second;
      if (start + mapping.length <= begin) {
        ++entry;
        continue;
      }
      entry = host_mappings_.erase(entry);
      if (start < begin) host_mappings_[start] = HostMapping{begin - start, mapping.protection, mapping.flags};
      if (start + mapping.length > end) {
        host_mappings_[end] = HostMapping{start + mapping.length - end, mapping.protection, mapping.flags};
      }
    }
  }

  // The emulated descriptor behind `fd`, or nullopt with errno EBADF.
  std::optional<int> emulated_descriptor(int fd) const {
    auto found = descriptors_.find(fd);
    if (found == descriptors_.end()) {
      errno = EBADF;
      return std::nullopt;
    }
    return found->second;
  }

  // What the device saw, for the person running the program. Violations past
  // the kept ones were not reported as they came: their count ends the report.
  void report() {
    if (report_fd_ >= 0) {
      if (const std::string dropped = emulator_.device().dropped_violations_line(); !dropped.empty()) {
        report_line("violation " + dropped);
      }
      return;
    }
    if (std::getenv("ZOR_EMULATE_QUIET") != nullptr) return;
    const auto violations = emulator_.violations();
    for (const auto& note : emulator_.device().notes())
      std::fprintf(stderr, "zor-emulate: device note: %s\n", note.c_str());
    for (const auto& violation : violations) {
      std::fprintf(stderr, "zor-emulate: protocol violation: %s\n", violation.c_str());
    }
    if (const std::string dropped = emulator_.device().dropped_violations_line(); !dropped.empty()) {
      std::fprintf(stderr, "zor-emulate: protocol violation: %s\n", dropped.c_str());
    }
    if (violations.empty()) std::fprintf(stderr, "zor-emulate: no protocol violations\n");
  }

  // After each request: the device thread polls fast again, and the times the
  // accesses in the emulator's log were made are kept, one per entry: with the
  // log's limit, the kept stamps are those of the kept accesses.
  void stamp() {
    if (device_thread_) device_thread_->wake();
    while (stamps_.recorded() < emulator_.log().recorded()) stamps_.push_back(std::chrono::steady_clock::now());
  }

  // The device side as a Chrome trace-event file, when ZOR_EMULATE_TRACE names
  // one: a process of its own named "device", with an instant event per access
  // on its "requests" track and a span per activity (a batch taken, a phase
  // run) on its "activity" track, where a flow from the host's hand-over ends.
  // Times are the monotonic clock's microseconds, as in the host's trace, so
  // that `zor trace merge` puts both on one timeline.
  void write_trace() {
    const char* path = std::getenv("ZOR_EMULATE_TRACE");
    if (path == nullptr || *path == '\0') return;
    using Kind = zor::emulator::Access::Kind;
    nlohmann::json events = nlohmann::json::array();
    const auto microseconds = [](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration<double, std::micro>(at.time_since_epoch()).count();
    };
    const auto metadata = [&](const char* name, int track, nlohmann::json args) {
      events.push_back({{"name", name}, {"ph", "M"}, {"pid", TRACE_PROCESS}, {"tid", track}, {"args", args}});
    };
    metadata("process_name", 0, {{"name", "device"}});
    metadata("process_labels", 0, {{"labels", node_path_}});
    metadata("thread_name", REQUEST_TRACK, {{"name", "requests"}});
    metadata("thread_sort_index", REQUEST_TRACK, {{"sort_index", REQUEST_TRACK}});
    metadata("thread_name", ACTIVITY_TRACK, {{"name", "activity"}});
    metadata("thread_sort_index", ACTIVITY_TRACK, {{"sort_index", ACTIVITY_TRACK}});
    write_activities(events, microseconds);
    const auto& log = emulator_.log();
    // A long run keeps only its latest accesses and activities: the trace says
    // how many it lost, at its start.
    if (const std::size_t dropped = log.dropped() + activities_.dropped(); dropped != 0) {
      events.push_back({{"name", fmt::format("dropped {} events", dropped)},
                        {"cat", "device"},
                        {"ph", "i"},
                        {"s", "g"},
                        {"ts", microseconds(stamps_.empty() ? std::chrono::steady_clock::now() : stamps_.front())},
                        {"pid", TRACE_PROCESS},
                        {"tid", REQUEST_TRACK},
                        {"args", {{"dropped", dropped}}}});
    }
    for (std::size_t i = 0; i < log.size(); ++i) {
      const zor::emulator::Access& access = log[i];
      std::string name = access.describe();
      nlohmann::json args = {{"access", name}, {"result", access.result}};
      if (access.kind == Kind::Ioctl) {
        name = zor::emulator::requests::name(access.request);
        args["request"] = name;
        args["argument"] = fmt::format("{:#x}", access.argument);
      } else if (access.kind == Kind::Load || access.kind == Kind::Store) {
        args["register"] = zor::emulator::registers::name(access.offset);
        args["value"] = fmt::format("{:#x}", access.value);
      }
      events.push_back({{"name", name},
                        {"cat", "device"},
                        {"ph", "i"},
                        {"s", "t"},
                        {"ts", microseconds(stamps_[i])},
                        {"pid", TRACE_PROCESS},
                        {"tid", REQUEST_TRACK},
                        {"args", args}});
    }
    const std::string text = nlohmann::json{{"traceEvents", events}, {"displayTimeUnit", "ms"}}.dump() + "\n";
    if (std::FILE* file = std::fopen(path, "w")) {
      const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      if (std::fclose(file) == 0 && written) return;
    }
    std::fprintf(stderr, "zor-emulate: cannot write the trace to %s: %s\n", path, std::strerror(errno));
  }

  // The device's spans, each end repeating its begin's name and category; an
  // activity still under way when the trace is written ends with the trace.
  template <typename Microseconds>
  void write_activities(nlohmann::json& events, Microseconds microseconds) const {
    std::vector<std::string> open;
    double last = 0;
    const auto span = [&](const std::string& name, const char* phase, double ts) {
      events.push_back({{"name", name},
                        {"cat", "device"},
                        {"ph", phase},
                        {"ts", ts},
                        {"pid", TRACE_PROCESS},
                        {"tid", ACTIVITY_TRACK}});
    };
    for (const auto& [activity, at] : activities_) {
      last = microseconds(at);
      if (activity.begins) {
        span(activity.name, "B", last);
        open.push_back(activity.name);
        if (!activity.hand_over.empty()) {
          events.push_back({{"name", "hand-over"},
                            {"cat", "hand-over"},
                            {"ph", "f"},
                            {"bp", "e"},
                            {"id", activity.hand_over},
                            {"ts", last},
                            {"pid", TRACE_PROCESS},
                            {"tid", ACTIVITY_TRACK}});
        }
        continue;
      }
      if (std::find(open.begin(), open.end(), activity.name) == open.end()) continue;
      for (bool closed = false; !closed;) {
        closed = open.back() == activity.name;
        span(open.back(), "E", last);
        open.pop_back();
      }
    }
    for (; !open.empty(); open.pop_back()) span(open.back(), "E", last);
  }

  // The device's process in a trace: an id above the largest an operating
  // system's process can have, so that it never meets the host's.
  static constexpr int TRACE_PROCESS = 1 << 22;
  static constexpr int REQUEST_TRACK = 1;
  static constexpr int ACTIVITY_TRACK = 2;

  std::string node_path_;
  Emulator emulator_;
  zor::emulator::BoundedHistory<std::chrono::steady_clock::time_point> stamps_{zor::emulator::HistoryLimits{}.accesses,
                                                                               zor::emulator::Keep::Latest};
  // What the device was busy with and when, from its own thread, under the device's lock.
  zor::emulator::BoundedHistory<
      std::pair<zor::emulator::EmulatedDevice::Activity, std::chrono::steady_clock::time_point>>
      activities_{zor::emulator::HistoryLimits{}.accesses, zor::emulator::Keep::Latest};
  std::recursive_mutex mutex_;
  std::map<int, int> descriptors_;
  // The program's anonymous mappings since the node was created, by address.
  std::map<std::uintptr_t, HostMapping> host_mappings_;
  int report_fd_ = -1;
  std::unique_ptr<zor::emulator::DeviceThread> device_thread_;
};

// `path` made absolute against the working directory and normalised
// ("./zor0", "dir/../zor0" and "dir//zor0" name the same node).
std::string normalised(const char* path) {
  std::filesystem::path absolute(path);
  if (absolute.is_relative()) {
    std::error_code error;
    absolute = std::filesystem::current_path(error) / absolute;
  }
  return absolute.lexically_normal().string();
}

// Whether `path` names the node (as given, or once both are normalised).
bool names_node(const char* path) {
  const char* node_path = std::getenv("ZOR_EMULATE_NODE");
  if (path == nullptr || node_path == nullptr || *path == '\0' || *node_path == '\0') return false;
  return std::strcmp(path, node_path) == 0 || normalised(path) == normalised(node_path);
}

// The node, created on the first open of its path; nullptr for every other path.
EmulatedNode* node_for(const char* path) {
  if (!names_node(path)) return nullptr;
  EmulatedNode* node = EmulatedNode::instance();
  created_node.store(node, std::memory_order_release);
  return node;
}

EmulatedNode* node_owning(int fd) {
  EmulatedNode* node = created_node.load(std::memory_order_acquire);
  return node != nullptr && node->owns(fd) ? node : nullptr;
}

mode_t mode_argument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// The node's device number: a major of the range kept for local use, so that
// it names no real driver.
constexpr unsigned NODE_MAJOR = 240;

// What stat says of the node: a character device that its owner, the user
// running the command, may read and write. Finding it needs no emulated device,
// so a stat creates none.
void describe_node(struct stat* status) {
  *status = {};
  status->st_mode = S_IFCHR | S_IRUSR | S_IWUSR;
  status->st_nlink = 1;
  status->st_uid = ::getuid();
  status->st_gid = ::getgid();
  status->st_rdev = makedev(NODE_MAJOR, 0);
  status->st_blksize = 4096;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  status->st_atim = status->st_mtim = status->st_ctim = now;
}

// The same for statx: the basic fields, which are all that stat fills.
void describe_node(struct statx* status) {
  struct stat plain {};
  describe_node(&plain);
  *status = {};
  status->stx_mask = STATX_BASIC_STATS;
  status->stx_blksize = static_cast<std::uint32_t>(plain.st_blksize);
  status->stx_nlink = static_cast<std::uint32_t>(plain.st_nlink);
  status->stx_uid = plain.st_uid;
  status->stx_gid = plain.st_gid;
  status->stx_mode = static_cast<std::uint16_t>(plain.st_mode);
  const auto timestamp = [](const timespec& time) {
    statx_timestamp stamp{};
    stamp.tv_sec = time.tv_sec;
    stamp.tv_nsec = static_cast<std::uint32_t>(time.tv_nsec);
    return stamp;
  };
  status->stx_atime = timestamp(plain.st_atim);
  status->stx_mtime = timestamp(plain.st_mtim);
  status->stx_ctime = timestamp(plain.st_ctim);
  status->stx_rdev_major = major(plain.st_rdev);
  status->stx_rdev_minor = minor(plain.st_rdev);
}

// Programs built against an older C library call stat and its kin as the
// __xstat family, which this one still exports, with the layout of struct stat
// they expect: these versions (the kernel's and Linux's) are this system's own
// struct stat; any other is left to the C library, which refuses it.
bool native_stat_version(int version) { return version == 0 || version == 1; }

// Whether an access check of the node in `mode` passes: it is readable and
// writable, never executable. Sets errno on failure, as access does.
int check_node_access(int mode) {
  if ((mode & X_OK) != 0) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

// Whether `fstatat`/`faccessat` with these arguments name the node: its path
// (absolute, or relative to the working directory), or, with AT_EMPTY_PATH
// and an empty path, the node's descriptor.
bool at_names_node(int directory, const char* path, int flags) {
  if (path != nullptr && *path == '\0') return (flags & AT_EMPTY_PATH) != 0 && node_owning(directory) != nullptr;
  return path != nullptr && (path[0] == '/' || directory == AT_FDCWD) && names_node(path);
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (EmulatedNode* node = node_for(path)) return node->open(flags);
  static const auto real = next<OpenFunction>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (EmulatedNode* node = node_for(path)) return node->open(flags);
  static const auto real = next<OpenFunction>("open64");
  return real(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  if (EmulatedNode* node = node_for(path)) return node->open(flags);
  static const auto real = next<int (*)(const char*, int)>("__open_2");
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (EmulatedNode* node = node_for(path)) return node->open(flags);
  static const auto real = next<int (*)(const char*, int)>("__open64_2");
  return real(path, flags);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (EmulatedNode* node = node_for(path)) return node->open(flags);
  static const auto real = next<OpenAtFunction>("openat");
  return real(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (EmulatedNode* node = node_for(path)) return node->open(flags);
  static const auto real = next<OpenAtFunction>("openat64");
  return real(directory, path, flags, mode);
}

// stat and its kin: the glibc of this system exports each of these, and
// programs and the C++ library call them directly.
int stat(const char* path, struct stat* status) {
  if (names_node(path)) return describe_node(status), 0;
  static const auto real = next<int (*)(const char*, struct stat*)>("stat");
  return real(path, status);
}

int stat64(const char* path, struct stat64* status) {
  if (names_node(path)) return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  static const auto real = next<int (*)(const char*, struct stat64*)>("stat64");
  return real(path, status);
}

// The node is no link, so lstat says what stat says.
int lstat(const char* path, struct stat* status) {
  if (names_node(path)) return describe_node(status), 0;
  static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return real(path, status);
}

int lstat64(const char* path, struct stat64* status) {
  if (names_node(path)) return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  static const auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
  return real(path, status);
}

int fstat(int fd, struct stat* status) {
  if (node_owning(fd) != nullptr) return describe_node(status), 0;
  static const auto real = next<int (*)(int, struct stat*)>("fstat");
  return real(fd, status);
}

int fstat64(int fd, struct stat64* status) {
  if (node_owning(fd) != nullptr) return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
  return real(fd, status);
}

int fstatat(int directory, const char* path, struct stat* status, int flags) {
  if (at_names_node(directory, path, flags)) return describe_node(status), 0;
  static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(directory, path, status, flags);
}

int fstatat64(int directory, const char* path, struct stat64* status, int flags) {
  if (at_names_node(directory, path, flags)) return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return real(directory, path, status, flags);
}

// statx is the C library's own entry point (coreutils' stat and ls use it).
int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
  if (at_names_node(directory, path, flags)) return describe_node(status), 0;
  static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  return real(directory, path, flags, mask, status);
}

int __xstat(int version, const char* path, struct stat* status) {
  if (native_stat_version(version) && names_node(path)) return describe_node(status), 0;
  static const auto real = next<int (*)(int, const char*, struct stat*)>("__xstat");
  return real(version, path, status);
}

int __xstat64(int version, const char* path, struct stat64* status) {
  if (native_stat_version(version) && names_node(path)) return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  static const auto real = next<int (*)(int, const char*, struct stat64*)>("__xstat64");
  return real(version, path, status);
}

int __lxstat(int version, const char* path, struct stat* status) {
  if (native_stat_version(version) && names_node(path)) return describe_node(status), 0;
  static const auto real = next<int (*)(int, const char*, struct stat*)>("__lxstat");
  return real(version, path, status);
}

int __lxstat64(int version, const char* path, struct stat64* status) {
  if (native_stat_version(version) && names_node(path)) return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  static const auto real = next<int (*)(int, const char*, struct stat64*)>("__lxstat64");
  return real(version, path, status);
}

int __fxstat(int version, int fd, struct stat* status) {
  if (native_stat_version(version) && node_owning(fd) != nullptr) return describe_node(status), 0;
  static const auto real = next<int (*)(int, int, struct stat*)>("__fxstat");
  return real(version, fd, status);
}

int __fxstat64(int version, int fd, struct stat64* status) {
  if (native_stat_version(version) && node_owning(fd) != nullptr) {
    return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  }
  static const auto real = next<int (*)(int, int, struct stat64*)>("__fxstat64");
  return real(version, fd, status);
}

int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags) {
  if (native_stat_version(version) && at_names_node(directory, path, flags)) return describe_node(status), 0;
  static const auto real = next<int (*)(int, int, const char*, struct stat*, int)>("__fxstatat");
  return real(version, directory, path, status, flags);
}

int __fxstatat64(int version, int directory, const char* path, struct stat64* status, int flags) {
  if (native_stat_version(version) && at_names_node(directory, path, flags)) {
    return describe_node(reinterpret_cast<struct stat*>(status)), 0;
  }
  static const auto real = next<int (*)(int, int, const char*, struct stat64*, int)>("__fxstatat64");
  return real(version, directory, path, status, flags);
}

int access(const char* path, int mode) {
  if (names_node(path)) return check_node_access(mode);
  static const auto real = next<int (*)(const char*, int)>("access");
  return real(path, mode);
}

int faccessat(int directory, const char* path, int mode, int flags) {
  if (at_names_node(directory, path, flags)) return check_node_access(mode);
  static const auto real = next<int (*)(int, const char*, int, int)>("faccessat");
  return real(directory, path, mode, flags);
}

int euidaccess(const char* path, int mode) {
  if (names_node(path)) return check_node_access(mode);
  static const auto real = next<int (*)(const char*, int)>("euidaccess");
  return real(path, mode);
}

int eaccess(const char* path, int mode) {
  if (names_node(path)) return check_node_access(mode);
  static const auto real = next<int (*)(const char*, int)>("eaccess");
  return real(path, mode);
}

int close(int fd) {
  if (EmulatedNode* node = node_owning(fd)) return node->close(fd);
  static const auto real = next<int (*)(int)>("close");
  return real(fd);
}

int dup(int fd) {
  static const auto real = next<int (*)(int)>("dup");
  if (EmulatedNode* node = node_owning(fd)) return node->duplicated(fd, real(fd));
  return real(fd);
}

int dup2(int fd, int target) {
  static const auto real = next<int (*)(int, int)>("dup2");
  EmulatedNode* node = created_node.load(std::memory_order_acquire);
  if (node != nullptr && fd != target) node->replaced(target);
  if (node != nullptr && node->owns(fd)) return node->duplicated(fd, real(fd, target));
  return real(fd, target);
}

int dup3(int fd, int target, int flags) {
  static const auto real = next<int (*)(int, int, int)>("dup3");
  EmulatedNode* node = created_node.load(std::memory_order_acquire);
  if (node != nullptr && fd != target) node->replaced(target);
  if (node != nullptr && node->owns(fd)) return node->duplicated(fd, real(fd, target, flags));
  return real(fd, target, flags);
}

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  static const auto real = next<int (*)(int, int, ...)>("fcntl");
  const int result = real(fd, command, argument);
  if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) return result;
  if (EmulatedNode* node = node_owning(fd)) return node->duplicated(fd, result);
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  const unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  if (EmulatedNode* node = node_owning(fd)) return node->ioctl(fd, request, argument);
  static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  return real(fd, request, argument);
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) == 0) {
    if (EmulatedNode* node = node_owning(fd)) return node->mmap(address, length, protection, flags, fd, offset);
  }
  static const auto real = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
  void* mapped = real(address, length, protection, flags, fd, offset);
  // Host buffers are anonymous mappings; an attach checks how they were made.
  if ((flags & MAP_ANONYMOUS) != 0 && mapped != MAP_FAILED) {
    if (EmulatedNode* node = created_node.load(std::memory_order_acquire)) {
      node->mapped_anonymous(mapped, length, protection, flags);
    }
  }
  return mapped;
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

int munmap(void* address, std::size_t length) {
  EmulatedNode* node = created_node.load(std::memory_order_acquire);
  if (node != nullptr && node->is_config_space(address)) return node->munmap(address, length);
  if (node != nullptr) node->unmapping(address, length);
  static const auto real = next<int (*)(void*, std::size_t)>("munmap");
  return real(address, length);
}

}  // extern "C"
