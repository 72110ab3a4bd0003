// Preloaded into a program by zor-emulate: an emulated ZOR device answers at
// each device node (ZOR_EMULATE_NODES, or the one ZOR_EMULATE_NODE) through the
// program's own open, ioctl, mmap, munmap and close calls (and stat, statx,
// access and dup say what they would of a character device, and a listing of
// the node's directory holds it), while every other file goes to the C library
// untouched. Anonymous mappings and unmaps go to the C library too, but once
// the node exists they are noted, so that an attach can check how its buffer
// was mapped and an unmap of attached memory is a violation. A device thread runs the device model in real time; the
// program's register accesses land in the shared configuration space, which the model reads from there.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "program_mappings.hpp"
#include "zor/emulator/device_map.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"

namespace {

using zor::emulator::Emulator;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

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

// The node paths the command was given, in their order: ZOR_EMULATE_NODES, a
// list separated by colons, or else the single ZOR_EMULATE_NODE. A node's index
// in this list is its minor number, its place in the report and in the trace.
const std::vector<std::string>& node_paths() {
  // Never destroyed: the program's own clean-up at exit (its atexit handlers,
  // other libraries' destructors) may still open, stat or list paths after
  // this library's statics are gone, and each of those calls asks for these.
  static const auto* paths = new std::vector<std::string>([] {
    std::vector<std::string> found;
    const char* list = std::getenv("ZOR_EMULATE_NODES");
    if (list == nullptr || *list == '\0') list = std::getenv("ZOR_EMULATE_NODE");
    if (list == nullptr) return found;
    const std::string text = list;
    for (std::size_t begin = 0; begin <= text.size();) {
      const std::size_t end = std::min(text.find(':', begin), text.size());
      if (end > begin) found.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    return found;
  }());
  return *paths;
}

class EmulatedNode;

// The emulated nodes, each created on the first open of its path and kept
// until the program exits, when their device threads stop, each reports and
// the trace of all of them is written.
class EmulatedNodes {
 public:
  static EmulatedNodes& instance() {
    static EmulatedNodes nodes;
    return nodes;
  }
  // Node `index`, created now if it does not exist yet.
  EmulatedNode* node(std::size_t index);
  // The nodes created so far (an entry stays null until its node is created).
  std::span<std::atomic<EmulatedNode*>> created() { return created_; }
  ~EmulatedNodes();

 private:
  EmulatedNodes() : created_(node_paths().size()) {}
  std::mutex mutex_;
  std::vector<std::unique_ptr<EmulatedNode>> owned_;
  std::vector<std::atomic<EmulatedNode*>> created_;
};

// Set once the first node is created: until then no call of the program pays
// more than this load.
std::atomic<EmulatedNodes*> any_node_created{nullptr};

// The emulated node: created on first use, its device thread stopped at exit.
class EmulatedNode {
  // Writes the trace of every node into one file at exit.
  friend class EmulatedNodes;

 public:
  EmulatedNode(std::string node_path, std::size_t index)
      : node_path_(std::move(node_path)), index_(index), emulator_(node_path_, zor::emulator::Timing::RealTime) {
    open_report();
    apply_history_setting();
    emulator_.device().note("register stores are seen from register state only; autoloader words are not checked");
    // The program's stores are plain memory: the autoloader takes its starts from the registers.
    emulator_.autoloader().take_starts_from_registers();
    emulator_.device().set_stores_unseen(true);
    if (const char* strict = std::getenv("ZOR_EMULATE_STRICT"); strict != nullptr && *strict != '\0') {
      emulator_.set_strict_timing(true);
    }
    // The program lays its host pages out at the system's page size, not at this platform's.
    emulator_.device().set_host_page_size(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    if (const char* trace = std::getenv("ZOR_EMULATE_TRACE"); trace != nullptr && *trace != '\0') {
      emulator_.device().set_activity_observer([this](const zor::emulator::EmulatedDevice::Activity& activity) {
        activities_.push_back({activity, std::chrono::steady_clock::now()});
      });
    }
    device_thread_ = std::make_unique<zor::emulator::DeviceThread>(emulator_);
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

  // The program unmaps memory other than the configuration space: memory the
  // device may still reach through an attached buffer is a violation, and the
  // device lets go of it under its lock, so that its thread never touches the
  // memory once it is gone (nor keeps the program's freed mapping alive).
  void unmapping(void* address, std::size_t length) {
    std::lock_guard lock(mutex_);
    emulator_.device().unmap_host_memory(address, length, [] { return 0; });
  }

  int munmap(void* address, std::size_t length) {
    std::lock_guard lock(mutex_);
    const auto result = emulator_.munmap(address, length);
    stamp();
    return result;
  }

  const std::string& node_path() const { return node_path_; }
  std::size_t index() const { return index_; }

  // At exit: the device stops and says what it saw.
  void finish() {
    device_thread_.reset();
    report();
  }

 private:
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

  // With ZOR_EMULATE_REPORT, zor-emulate reads what the device saw from that
  // file once the command has ended, however it ended: each line is written as
  // it happens ("opened", then "note TEXT" and "violation TEXT"), after the
  // node's index and a space, since the devices of every node share the file.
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
    line = fmt::format("{} {}\n", index_, line);
    // One write per line, so that lines of a dying process are never torn.
    [[maybe_unused]] const auto written = ::write(report_fd_, line.data(), line.size());
  }

  // How the driver maps every host buffer it attaches.
  static constexpr int BUFFER_PROTECTION = PROT_READ | PROT_WRITE;
  static constexpr int BUFFER_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;

  // An attach names memory the program mapped as the driver maps host buffers.
  void check_buffer_mapping(unsigned long argument) {
    zor::emulator::requests::AttachRecord record{};
    std::memcpy(&record, reinterpret_cast<const void*>(argument), sizeof record);
    if (record.size == 0 || record.address == 0) return;  // refused by the request itself
    const std::uintptr_t begin = record.address;
    const auto mapping = zor::emulate::ProgramMappings::instance().holding(begin, record.size);
    if (!mapping) {
      emulator_.device().violation(fmt::format(
          "host buffer index {} at {:#x} lies in no anonymous mapping of the program, expected memory mapped with "
          "protection {:#x} and flags {:#x}",
          record.index, begin, BUFFER_PROTECTION, BUFFER_FLAGS));
      return;
    }
    if (mapping->protection != BUFFER_PROTECTION || mapping->flags != BUFFER_FLAGS) {
      emulator_.device().violation(
          fmt::format("host buffer index {} mapped with protection {:#x} and flags {:#x}, expected {:#x} and {:#x}",
                      record.index, mapping->protection, mapping->flags, BUFFER_PROTECTION, BUFFER_FLAGS));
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
    // With several nodes, each line names its node.
    const std::string prefix = node_paths().size() > 1 ? "zor-emulate: " + node_path_ + ": " : "zor-emulate: ";
    const auto violations = emulator_.violations();
    for (const auto& note : emulator_.device().notes())
      std::fprintf(stderr, "%sdevice note: %s\n", prefix.c_str(), note.c_str());
    for (const auto& violation : violations) {
      std::fprintf(stderr, "%sprotocol violation: %s\n", prefix.c_str(), violation.c_str());
    }
    if (const std::string dropped = emulator_.device().dropped_violations_line(); !dropped.empty()) {
      std::fprintf(stderr, "%sprotocol violation: %s\n", prefix.c_str(), dropped.c_str());
    }
    if (violations.empty()) std::fprintf(stderr, "%sno protocol violations\n", prefix.c_str());
  }

  // After each request: the device thread polls fast again, and the times the
  // accesses in the emulator's log were made are kept, one per entry: with the
  // log's limit, the kept stamps are those of the kept accesses.
  void stamp() {
    if (device_thread_) device_thread_->wake();
    while (stamps_.recorded() < emulator_.log().recorded()) stamps_.push_back(std::chrono::steady_clock::now());
  }

  // The device side in a Chrome trace-event file (EmulatedNodes writes it, when
  // ZOR_EMULATE_TRACE names one): a process of its own, named "device" (with
  // several nodes, "device" and its node), with an instant event per access on
  // its "requests" track and a span per activity (a batch taken, a phase run)
  // on its "activity" track, where a flow from the host's hand-over ends. Times
  // are the monotonic clock's microseconds, as in the host's trace, so that
  // `zor trace merge` puts both on one timeline.
  void trace_events(nlohmann::json& events) const {
    using Kind = zor::emulator::Access::Kind;
    const int TRACE_PROCESS = FIRST_TRACE_PROCESS + static_cast<int>(index_);
    const int request_tid = request_track();
    const int activity_tid = activity_track();
    const auto microseconds = [](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration<double, std::micro>(at.time_since_epoch()).count();
    };
    const auto metadata = [&](const char* name, int track, nlohmann::json args) {
      events.push_back({{"name", name}, {"ph", "M"}, {"pid", TRACE_PROCESS}, {"tid", track}, {"args", args}});
    };
    // The process's own metadata goes on its first track, so that every event
    // of the file names a thread of its own process.
    metadata("process_name", request_tid,
             {{"name", node_paths().size() > 1 ? "device " + node_path_ : std::string("device")}});
    metadata("process_labels", request_tid, {{"labels", node_path_}});
    metadata("thread_name", request_tid, {{"name", "requests"}});
    metadata("thread_sort_index", request_tid, {{"sort_index", 1}});
    metadata("thread_name", activity_tid, {{"name", "activity"}});
    metadata("thread_sort_index", activity_tid, {{"sort_index", 2}});
    write_activities(events, microseconds, TRACE_PROCESS);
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
                        {"tid", request_tid},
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
                        {"tid", request_tid},
                        {"args", args}});
    }
  }

  // The device's spans, each end repeating its begin's name and category; an
  // activity still under way when the trace is written ends with the trace.
  template <typename Microseconds>
  void write_activities(nlohmann::json& events, Microseconds microseconds, int TRACE_PROCESS) const {
    const int activity_tid = activity_track();
    std::vector<std::string> open;
    double last = 0;
    const auto span = [&](const std::string& name, const char* phase, double ts) {
      events.push_back({{"name", name},
                        {"cat", "device"},
                        {"ph", phase},
                        {"ts", ts},
                        {"pid", TRACE_PROCESS},
                        {"tid", activity_tid}});
    };
    for (const auto& [activity, at] : activities_) {
      last = microseconds(at);
      if (activity.begins) {
        span(activity.name, "B", last);
        open.push_back(activity.name);
        if (!activity.hand_over.empty()) {
          // Flow ids are global to a trace: beside other devices, each one's
          // are scoped by its node's name, as `zor run` on several devices
          // scopes the starts of its hand-overs to each device.
          const std::string id = node_paths().size() > 1
                                     ? std::filesystem::path(node_path_).filename().string() + " " + activity.hand_over
                                     : activity.hand_over;
          events.push_back({{"name", "hand-over"},
                            {"cat", "hand-over"},
                            {"ph", "f"},
                            {"bp", "e"},
                            {"id", id},
                            {"ts", last},
                            {"pid", TRACE_PROCESS},
                            {"tid", activity_tid}});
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

  // The first device's process in a trace, the next node's the next id: above
  // the largest an operating system's process can have, so that none meets the host's.
  static constexpr int FIRST_TRACE_PROCESS = 1 << 22;
  // Each node's two tracks have thread ids of their own in the file: viewers
  // pair begin and end events by thread id alone, across processes.
  int request_track() const { return 2 * static_cast<int>(index_) + 1; }
  int activity_track() const { return 2 * static_cast<int>(index_) + 2; }

  std::string node_path_;
  std::size_t index_;
  Emulator emulator_;
  zor::emulator::BoundedHistory<std::chrono::steady_clock::time_point> stamps_{zor::emulator::HistoryLimits{}.accesses,
                                                                               zor::emulator::Keep::Latest};
  // What the device was busy with and when, from its own thread, under the device's lock.
  zor::emulator::BoundedHistory<
      std::pair<zor::emulator::EmulatedDevice::Activity, std::chrono::steady_clock::time_point>>
      activities_{zor::emulator::HistoryLimits{}.accesses, zor::emulator::Keep::Latest};
  std::recursive_mutex mutex_;
  std::map<int, int> descriptors_;
  int report_fd_ = -1;
  std::unique_ptr<zor::emulator::DeviceThread> device_thread_;
};

// mkstemp makes its file for its owner alone; the trace gets the mode of any new file.
bool given_default_mode(const std::string& path) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return ::chmod(path.c_str(), 0666 & ~mask) == 0;
}

// Tells zor-emulate, through the report, that the trace could not be written:
// the command then fails even where it succeeded.
void trace_failed(const char* reason) {
  const char* path = std::getenv("ZOR_EMULATE_REPORT");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* report = std::fopen(path, "a")) {
    std::fprintf(report, "trace-failed %s\n", reason);
    std::fclose(report);
  }
}

EmulatedNode* EmulatedNodes::node(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (EmulatedNode* node = created_[index].load(std::memory_order_acquire)) return node;
  owned_.push_back(std::make_unique<EmulatedNode>(node_paths()[index], index));
  created_[index].store(owned_.back().get(), std::memory_order_release);
  any_node_created.store(this, std::memory_order_release);
  return owned_.back().get();
}

EmulatedNodes::~EmulatedNodes() {
  any_node_created.store(nullptr, std::memory_order_release);
  for (auto& node : created_) node.store(nullptr, std::memory_order_release);
  // At exit, with nowhere left to report to, a failure to write the report or
  // the trace (a full disk, memory exhausted) must not abort the command.
  try {
    std::vector<EmulatedNode*> in_order;
    for (auto& node : owned_) in_order.push_back(node.get());
    std::sort(in_order.begin(), in_order.end(),
              [](const EmulatedNode* a, const EmulatedNode* b) { return a->index() < b->index(); });
    for (EmulatedNode* node : in_order) node->finish();
    const char* path = std::getenv("ZOR_EMULATE_TRACE");
    if (path == nullptr || *path == '\0' || in_order.empty()) return;
    nlohmann::json events = nlohmann::json::array();
    for (const EmulatedNode* node : in_order) node->trace_events(events);
    const std::string text = nlohmann::json{{"traceEvents", events}, {"displayTimeUnit", "ms"}}.dump() + "\n";
    // Whole or not at all: a temporary file beside it, renamed once complete.
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd >= 0) {
      std::FILE* file = ::fdopen(fd, "w");
      const bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
      const int error = errno;
      const bool closed = file != nullptr ? std::fclose(file) == 0 : ::close(fd) == 0;
      if (written && closed && given_default_mode(temporary) && ::rename(temporary.c_str(), path) == 0) return;
      const int failure = written && closed ? errno : error;
      ::unlink(temporary.c_str());
      errno = failure;
    }
    const int failure = errno;
    std::fprintf(stderr, "zor-emulate: cannot write the trace to %s: %s\n", path, std::strerror(failure));
    trace_failed(std::strerror(failure));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zor-emulate: cannot write the report or trace: %s\n", error.what());
    trace_failed(error.what());
  }
}

// The index of the node `path` names (as given, or once both are normalised).
std::optional<std::size_t> node_index(const char* path) {
  const auto& paths = node_paths();
  if (path == nullptr || *path == '\0' || paths.empty()) return std::nullopt;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == path) return i;
  }
  const std::string wanted = normalised(path);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (normalised(paths[i].c_str()) == wanted) return i;
  }
  return std::nullopt;
}

bool names_node(const char* path) { return node_index(path).has_value(); }

// The node, created on the first open of its path; nullptr for every other path.
EmulatedNode* node_for(const char* path) {
  const auto index = node_index(path);
  return index ? EmulatedNodes::instance().node(*index) : nullptr;
}

// Calls `visit` with every node created so far.
template <typename Visit>
void for_each_created_node(Visit visit) {
  EmulatedNodes* nodes = any_node_created.load(std::memory_order_acquire);
  if (nodes == nullptr) return;
  for (auto& slot : nodes->created()) {
    if (EmulatedNode* node = slot.load(std::memory_order_acquire)) visit(node);
  }
}

EmulatedNode* node_owning(int fd) {
  EmulatedNode* owner = nullptr;
  for_each_created_node([&](EmulatedNode* node) {
    if (owner == nullptr && node->owns(fd)) owner = node;
  });
  return owner;
}

mode_t mode_argument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// A node's device number: a major of the range kept for local use, so that it
// names no real driver, and the node's index as its minor.
constexpr unsigned NODE_MAJOR = 240;

// What stat says of the node: a character device that its owner, the user
// running the command, may read and write. Finding it needs no emulated device,
// so a stat creates none.
void describe_node(struct stat* status, std::size_t index) {
  *status = {};
  status->st_mode = S_IFCHR | S_IRUSR | S_IWUSR;
  status->st_nlink = 1;
  status->st_uid = ::getuid();
  status->st_gid = ::getgid();
  status->st_rdev = makedev(NODE_MAJOR, static_cast<unsigned>(index));
  status->st_blksize = 4096;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  status->st_atim = status->st_mtim = status->st_ctim = now;
}

// The same for statx: the basic fields, which are all that stat fills.
void describe_node(struct statx* status, std::size_t index) {
  struct stat plain {};
  describe_node(&plain, index);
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
std::optional<std::size_t> at_node_index(int directory, const char* path, int flags) {
  if (path != nullptr && *path == '\0') {
    EmulatedNode* node = (flags & AT_EMPTY_PATH) != 0 ? node_owning(directory) : nullptr;
    return node != nullptr ? std::optional(node->index()) : std::nullopt;
  }
  if (path == nullptr || (path[0] != '/' && directory != AT_FDCWD)) return std::nullopt;
  return node_index(path);
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

// A listing of a directory that holds nodes: the directory's own entries, but
// a file named as a node (the node wins), then an entry for each node, a
// character device. The directory must exist, as a node's would.
struct Listing {
  std::vector<std::pair<std::string, std::size_t>> nodes;  // file name, node index
  std::size_t next_node = 0;
  dirent entry{};
  dirent64 entry64{};
};

// The listings under way, by directory stream. Never destroyed: a program may
// still list a directory from its own clean-up at exit.
std::mutex& listings_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<DIR*, Listing>& listings() {
  static auto* under_way = new std::map<DIR*, Listing>;
  return *under_way;
}

// The nodes that lie in directory `path`, by file name and index.
std::vector<std::pair<std::string, std::size_t>> nodes_in(const char* path) {
  std::vector<std::pair<std::string, std::size_t>> found;
  const auto& paths = node_paths();
  if (path == nullptr || *path == '\0' || paths.empty()) return found;
  std::filesystem::path directory = normalised(path);
  if (!directory.has_filename()) directory = directory.parent_path();  // a trailing separator
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path node = normalised(paths[i].c_str());
    if (node.parent_path() == directory) found.emplace_back(node.filename().string(), i);
  }
  return found;
}

// An entry of `dir` as `Entry` (dirent or dirent64) from `read_real`, or the
// next node once the directory's own entries are done.
template <typename Entry, typename ReadReal>
Entry* next_entry(DIR* dir, Entry Listing::*slot, ReadReal read_real) {
  std::unique_lock lock(listings_mutex());
  auto found = listings().find(dir);
  if (found == listings().end()) {
    lock.unlock();
    return read_real(dir);
  }
  Listing& listing = found->second;
  const auto is_node = [&](const char* name) {
    return std::any_of(listing.nodes.begin(), listing.nodes.end(),
                       [&](const auto& node) { return node.first == name; });
  };
  if (listing.next_node == 0) {
    while (Entry* entry = read_real(dir)) {
      if (!is_node(entry->d_name)) return entry;
    }
  }
  if (listing.next_node == listing.nodes.size()) return nullptr;
  const auto& [name, index] = listing.nodes[listing.next_node++];
  Entry& entry = listing.*slot;
  entry = {};
  // An inode number no real file of the directory is likely to have, never 0.
  entry.d_ino = 0x7a6f7200 + index + 1;
  entry.d_reclen = sizeof entry;
  entry.d_type = DT_CHR;
  std::snprintf(entry.d_name, sizeof entry.d_name, "%s", name.c_str());
  return &entry;
}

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
  if (const auto index = node_index(path)) return describe_node(status, *index), 0;
  static const auto real = next<int (*)(const char*, struct stat*)>("stat");
  return real(path, status);
}

int stat64(const char* path, struct stat64* status) {
  if (const auto index = node_index(path)) return describe_node(reinterpret_cast<struct stat*>(status), *index), 0;
  static const auto real = next<int (*)(const char*, struct stat64*)>("stat64");
  return real(path, status);
}

// The node is no link, so lstat says what stat says.
int lstat(const char* path, struct stat* status) {
  if (const auto index = node_index(path)) return describe_node(status, *index), 0;
  static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return real(path, status);
}

int lstat64(const char* path, struct stat64* status) {
  if (const auto index = node_index(path)) return describe_node(reinterpret_cast<struct stat*>(status), *index), 0;
  static const auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
  return real(path, status);
}

int fstat(int fd, struct stat* status) {
  if (EmulatedNode* node = node_owning(fd)) return describe_node(status, node->index()), 0;
  static const auto real = next<int (*)(int, struct stat*)>("fstat");
  return real(fd, status);
}

int fstat64(int fd, struct stat64* status) {
  if (EmulatedNode* node = node_owning(fd))
    return describe_node(reinterpret_cast<struct stat*>(status), node->index()), 0;
  static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
  return real(fd, status);
}

int fstatat(int directory, const char* path, struct stat* status, int flags) {
  if (const auto index = at_node_index(directory, path, flags)) return describe_node(status, *index), 0;
  static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(directory, path, status, flags);
}

int fstatat64(int directory, const char* path, struct stat64* status, int flags) {
  if (const auto index = at_node_index(directory, path, flags))
    return describe_node(reinterpret_cast<struct stat*>(status), *index), 0;
  static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return real(directory, path, status, flags);
}

// statx is the C library's own entry point (coreutils' stat and ls use it).
int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
  if (const auto index = at_node_index(directory, path, flags)) return describe_node(status, *index), 0;
  static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  return real(directory, path, flags, mask, status);
}

int __xstat(int version, const char* path, struct stat* status) {
  if (const auto index = native_stat_version(version) ? node_index(path) : std::nullopt)
    return describe_node(status, *index), 0;
  static const auto real = next<int (*)(int, const char*, struct stat*)>("__xstat");
  return real(version, path, status);
}

int __xstat64(int version, const char* path, struct stat64* status) {
  if (const auto index = native_stat_version(version) ? node_index(path) : std::nullopt)
    return describe_node(reinterpret_cast<struct stat*>(status), *index), 0;
  static const auto real = next<int (*)(int, const char*, struct stat64*)>("__xstat64");
  return real(version, path, status);
}

int __lxstat(int version, const char* path, struct stat* status) {
  if (const auto index = native_stat_version(version) ? node_index(path) : std::nullopt)
    return describe_node(status, *index), 0;
  static const auto real = next<int (*)(int, const char*, struct stat*)>("__lxstat");
  return real(version, path, status);
}

int __lxstat64(int version, const char* path, struct stat64* status) {
  if (const auto index = native_stat_version(version) ? node_index(path) : std::nullopt)
    return describe_node(reinterpret_cast<struct stat*>(status), *index), 0;
  static const auto real = next<int (*)(int, const char*, struct stat64*)>("__lxstat64");
  return real(version, path, status);
}

int __fxstat(int version, int fd, struct stat* status) {
  if (EmulatedNode* node = native_stat_version(version) ? node_owning(fd) : nullptr) {
    return describe_node(status, node->index()), 0;
  }
  static const auto real = next<int (*)(int, int, struct stat*)>("__fxstat");
  return real(version, fd, status);
}

int __fxstat64(int version, int fd, struct stat64* status) {
  if (EmulatedNode* node = native_stat_version(version) ? node_owning(fd) : nullptr) {
    return describe_node(reinterpret_cast<struct stat*>(status), node->index()), 0;
  }
  static const auto real = next<int (*)(int, int, struct stat64*)>("__fxstat64");
  return real(version, fd, status);
}

int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags) {
  if (const auto index = native_stat_version(version) ? at_node_index(directory, path, flags) : std::nullopt)
    return describe_node(status, *index), 0;
  static const auto real = next<int (*)(int, int, const char*, struct stat*, int)>("__fxstatat");
  return real(version, directory, path, status, flags);
}

int __fxstatat64(int version, int directory, const char* path, struct stat64* status, int flags) {
  if (const auto index = native_stat_version(version) ? at_node_index(directory, path, flags) : std::nullopt) {
    return describe_node(reinterpret_cast<struct stat*>(status), *index), 0;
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
  if (at_node_index(directory, path, flags)) return check_node_access(mode);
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

DIR* opendir(const char* path) {
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  DIR* dir = real(path);
  if (dir == nullptr) return dir;
  if (auto nodes = nodes_in(path); !nodes.empty()) {
    std::lock_guard lock(listings_mutex());
    listings()[dir] = Listing{.nodes = std::move(nodes)};
  }
  return dir;
}

dirent* readdir(DIR* dir) {
  static const auto real = next<dirent* (*)(DIR*)>("readdir");
  return next_entry(dir, &Listing::entry, real);
}

dirent64* readdir64(DIR* dir) {
  static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
  return next_entry(dir, &Listing::entry64, real);
}

void rewinddir(DIR* dir) {
  static const auto real = next<void (*)(DIR*)>("rewinddir");
  {
    std::lock_guard lock(listings_mutex());
    if (auto found = listings().find(dir); found != listings().end()) found->second.next_node = 0;
  }
  real(dir);
}

int closedir(DIR* dir) {
  static const auto real = next<int (*)(DIR*)>("closedir");
  {
    std::lock_guard lock(listings_mutex());
    listings().erase(dir);
  }
  return real(dir);
}

// The C library's glob reads directories through its own internal calls, which
// no preloaded library sees; it takes the functions to list and stat with from
// its caller instead, so these hand it the ones above.
int glob(const char* pattern, int flags, int (*on_error)(const char*, int), glob_t* matches) {
  static const auto real = next<int (*)(const char*, int, int (*)(const char*, int), glob_t*)>("glob");
  if (!node_paths().empty() && (flags & GLOB_ALTDIRFUNC) == 0) {
    flags |= GLOB_ALTDIRFUNC;
    matches->gl_opendir = [](const char* path) -> void* { return opendir(path); };
    matches->gl_readdir = [](void* dir) -> dirent* { return readdir(static_cast<DIR*>(dir)); };
    matches->gl_closedir = [](void* dir) { closedir(static_cast<DIR*>(dir)); };
    matches->gl_stat = [](const char* path, struct stat* status) { return stat(path, status); };
    matches->gl_lstat = [](const char* path, struct stat* status) { return lstat(path, status); };
  }
  return real(pattern, flags, on_error, matches);
}

int glob64(const char* pattern, int flags, int (*on_error)(const char*, int), glob64_t* matches) {
  static const auto real = next<int (*)(const char*, int, int (*)(const char*, int), glob64_t*)>("glob64");
  if (!node_paths().empty() && (flags & GLOB_ALTDIRFUNC) == 0) {
    flags |= GLOB_ALTDIRFUNC;
    matches->gl_opendir = [](const char* path) -> void* { return opendir(path); };
    matches->gl_readdir = [](void* dir) -> dirent64* { return readdir64(static_cast<DIR*>(dir)); };
    matches->gl_closedir = [](void* dir) { closedir(static_cast<DIR*>(dir)); };
    matches->gl_stat = [](const char* path, struct stat64* status) { return stat64(path, status); };
    matches->gl_lstat = [](const char* path, struct stat64* status) { return lstat64(path, status); };
  }
  return real(pattern, flags, on_error, matches);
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
  if (fd != target) for_each_created_node([&](EmulatedNode* node) { node->replaced(target); });
  if (EmulatedNode* node = node_owning(fd)) return node->duplicated(fd, real(fd, target));
  return real(fd, target);
}

int dup3(int fd, int target, int flags) {
  static const auto real = next<int (*)(int, int, int)>("dup3");
  if (fd != target) for_each_created_node([&](EmulatedNode* node) { node->replaced(target); });
  if (EmulatedNode* node = node_owning(fd)) return node->duplicated(fd, real(fd, target, flags));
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
    zor::emulate::ProgramMappings::instance().mapped(mapped, length, protection, flags);
  }
  return mapped;
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

int munmap(void* address, std::size_t length) {
  EmulatedNode* device = nullptr;
  for_each_created_node([&](EmulatedNode* node) {
    if (device == nullptr && node->is_config_space(address)) device = node;
  });
  if (device != nullptr) return device->munmap(address, length);
  for_each_created_node([&](EmulatedNode* node) { node->unmapping(address, length); });
  static const auto real = next<int (*)(void*, std::size_t)>("munmap");
  const int result = real(address, length);
  if (result == 0) zor::emulate::ProgramMappings::instance().unmapped(address, length);
  return result;
}

}  // extern "C"
