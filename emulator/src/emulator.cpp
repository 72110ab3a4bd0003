/*
 * Answers a host driver's system calls, register accesses and sleeps in process, with an emulated
 * device behind them. Calls that can be made to fail pass through injected(), which counts them
 * and picks an error from faults_; those that get through are checked, logged where they concern
 * the node, and handed to the device. A host opens the node, attaches and sets the ID by ioctl,
 * and maps the registers before it loads or stores. Time is either the steady clock or now_, which
 * advance() moves before it runs the device.
 */
#include "zor/emulator/emulator.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace zor::emulator {

// The secondary loader is built from the autoloader, so the autoloader must be added first. The
// device's clock calls back into this object, which therefore has to stay at one address.
Emulator::Emulator(std::string node_path, Timing timing)
    : node_path_(std::move(node_path)),
      timing_(timing),
      device_([this] { return now(); }),
      autoloader_(&device_.add<Autoloader>(device_)),
      secondary_loader_(&device_.add<SecondaryLoader>(device_, *autoloader_)),
      application_(&device_.add<RunningApplication>(device_)),
      load_registers_(&device_.add<LoadRegisters>()) {
  // A host that runs on this platform lays its pages out at the size it reports.
  device_.set_host_page_size(page_size());
}

void Emulator::set_strict_timing(bool strict) {
  // The device's mutex keeps a device thread from running the application while the setting
  // changes.
  std::lock_guard lock(device_.mutex());
  strict_timing_ = strict;
  application_->set_strict_timing(strict);
}

std::chrono::nanoseconds Emulator::now() const {
  if (timing_ == Timing::RealTime) return std::chrono::steady_clock::now().time_since_epoch();
  return now_;
}

std::chrono::nanoseconds Emulator::monotonic_now() { return now(); }

Emulator::~Emulator() {
  // Gives back the buffers the host left mapped, including those whose munmap was made to fail.
  for (auto& [address, length] : buffer_mappings_) ::munmap(address, length);
}

void Emulator::set_history_limits(const HistoryLimits& limits) {
  history_limits_ = limits;
  log_.set_limit(limits.accesses);
  device_.set_history_limits(limits);
  autoloader_->set_record_limit(limits.records);
  secondary_loader_->set_record_limit(limits.records);
  application_->set_record_limit(limits.records);
}

std::size_t Emulator::calls(Call call) const {
  auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

std::size_t Emulator::calls(unsigned long request) const {
  auto found = request_calls_.find(request);
  return found == request_calls_.end() ? 0 : found->second;
}

// Counts the call even when it is about to fail. A read past reads_fail_from wins, then the first
// matching entry in occurrences, then every_call.
std::optional<int> Emulator::injected(Call call, std::optional<int> every_call, std::optional<unsigned long> request) {
  const std::size_t occurrence = calls_[call]++;
  const std::size_t request_occurrence = request ? request_calls_[*request]++ : 0;
  // Occurrences count from 0: with reads_fail_from at 3, three reads succeed and the fourth and
  // all later ones fail.
  if (call == Call::RegisterRead && faults_.reads_fail_from && occurrence >= *faults_.reads_fail_from) return EIO;
  for (const Faults::Occurrence& fault : faults_.occurrences) {
    if (fault.call != call) continue;
    // A fault that names a request is matched against that request's own count, so occurrence 1
    // hits its second ioctl however many others came between. Without a request the count covers
    // all calls of the kind.
    if (fault.request ? fault.request == request && fault.occurrence == request_occurrence
                      : fault.occurrence == occurrence) {
      return fault.error;
    }
  }
  return every_call;
}

int Emulator::open(const char* path, int flags) {
  auto fail = [&](int error) {
    log_.push_back({.kind = Access::Kind::Open, .result = -1});
    errno = error;
    return -1;
  };
  // A wrong path is refused before injected(), so it does not use up an occurrence.
  if (node_path_ != path) return fail(ENOENT);
  if (auto fault = injected(Call::Open, faults_.open)) return fail(*fault);
  if ((flags & O_ACCMODE) != O_RDWR) device_.violation("node opened without O_RDWR");
  if ((flags & O_CLOEXEC) == 0) device_.violation("node opened without O_CLOEXEC");
  if (!descriptors_.empty()) return fail(EBUSY);  // the driver serves one handle at a time
  // These numbers come from a counter, not from the kernel, and mean nothing to real system calls.
  // A closed one is not handed out again, so using it gives EBADF.
  const int fd = next_descriptor_++;
  descriptors_.insert(fd);
  log_.push_back({.kind = Access::Kind::Open, .result = fd});
  return fd;
}

int Emulator::close(int fd) {
  // The descriptor is forgotten before any fault applies, so a close that reports an error cannot
  // be repeated: the second try gives EBADF.
  const bool known = descriptors_.erase(fd) == 1;
  const auto fault = known ? injected(Call::Close, faults_.close) : std::nullopt;
  log_.push_back({.kind = Access::Kind::Close, .result = known && !fault ? 0 : -1});
  if (!known) {
    errno = EBADF;
    return -1;
  }
  if (config_mappings_ != 0) device_.violation("descriptor closed while the configuration space is mapped");
  // Linux releases the descriptor even when close reports an error.
  device_.release();
  if (fault) {
    errno = *fault;
    return -1;
  }
  return 0;
}

int Emulator::ioctl(int fd, unsigned long request, unsigned long argument) {
  Access access{.kind = Access::Kind::Ioctl, .request = request, .argument = argument};
  std::optional<int> every_request;
  if (auto fault = faults_.requests.find(request); fault != faults_.requests.end()) every_request = fault->second;
  int error = 0;
  // A bad descriptor is caught before counting, so it does not shift the occurrences that faults
  // are matched against.
  if (!descriptors_.contains(fd)) {
    error = EBADF;
  } else if (auto fault = injected(Call::Ioctl, every_request, request)) {
    error = *fault;
  } else {
    // Register stores the program made before the request reach the device
    // first, as writes to a real device's registers do; behind a node, where
    // stores are plain memory, the device thread may not have looked yet, and
    // under strict timing the device acts only when its own time comes.
    if (!strict_timing_) device_.run();
    device_.request(request, argument, &error);
  }
  access.result = error == 0 ? 0 : -1;
  log_.push_back(access);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void* Emulator::mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if (flags & MAP_ANONYMOUS) {
    // Host memory: the device reaches it only once attached.
    if (auto fault = injected(Call::BufferMmap, faults_.buffer_mmap)) {
      errno = *fault;
      return MAP_FAILED;
    }
    // Unexpected arguments are only recorded; the mapping is still made exactly as the caller
    // asked.
    if (protection != (PROT_READ | PROT_WRITE) || flags != (MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE) || fd != -1 ||
        offset != 0 || address != nullptr) {
      device_.violation(
          fmt::format("host buffer mapped with protection {:#x} and flags {:#x}, expected {:#x} and {:#x}", protection,
                      flags, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE));
    }
    void* memory = ::mmap(address, length, protection, flags, fd, offset);
    if (memory != MAP_FAILED) buffer_mappings_[memory] = length;
    return memory;
  }
  auto fail = [&](int error) {
    log_.push_back({.kind = Access::Kind::Mmap, .result = -1});
    errno = error;
    return MAP_FAILED;
  };
  if (!descriptors_.contains(fd)) return fail(EBADF);
  if (auto fault = injected(Call::ConfigMmap, faults_.config_mmap)) return fail(*fault);
  if (length != CONFIG_SPACE_BYTES || offset != 0) {
    device_.violation(fmt::format("configuration space mapped with length {:#x} at offset {:#x}", length, offset));
    return fail(EINVAL);
  }
  if (protection != (PROT_READ | PROT_WRITE) || (flags & MAP_SHARED) == 0) {
    device_.violation("configuration space mapped without shared read-write access");
    return fail(EINVAL);
  }
  // Every successful mapping returns the same address, so a count is kept and each mapping needs
  // its own munmap.
  ++config_mappings_;
  log_.push_back({.kind = Access::Kind::Mmap, .result = 0});
  return device_.config_space();
}

int Emulator::munmap(void* address, std::size_t length) {
  if (auto fault = injected(Call::Munmap, faults_.munmap)) {
    // The memory stays mapped; this platform gives it back when it goes away.
    if (address == device_.config_space()) log_.push_back({.kind = Access::Kind::Munmap, .result = -1});
    errno = *fault;
    return -1;
  }
  if (address == device_.config_space()) {
    const bool mapped = config_mappings_ != 0;
    // Nothing is really unmapped, as the device owns this memory until it is destroyed. Once the
    // count reaches zero, further register accesses are violations.
    if (mapped && length == CONFIG_SPACE_BYTES) --config_mappings_;
    if (!mapped || length != CONFIG_SPACE_BYTES) device_.violation("configuration space unmapped wrongly");
    log_.push_back({.kind = Access::Kind::Munmap, .result = 0});
    return 0;
  }
  auto found = buffer_mappings_.find(address);
  // The start and the whole length must match the mapping; unmapping part of a buffer is refused
  // with EINVAL.
  if (found == buffer_mappings_.end() || found->second != length) {
    device_.violation("unmap of memory the platform did not map");
    errno = EINVAL;
    return -1;
  }
  buffer_mappings_.erase(found);
  // A device thread may be reading an attached buffer right now: the device
  // lets go of the memory under its lock, and only then does it go.
  return device_.unmap_host_memory(address, length, [&] { return ::munmap(address, length); });
}

// An address outside the space or not on a word boundary, such as offset 6, gives no offset. An
// access before attach and ID is recorded but still goes ahead.
std::optional<std::uint32_t> Emulator::register_offset(const volatile std::uint32_t* address) {
  const auto* base = reinterpret_cast<const volatile std::uint8_t*>(device_.config_space());
  const auto* byte = reinterpret_cast<const volatile std::uint8_t*>(address);
  if (config_mappings_ == 0 || byte < base || byte >= base + CONFIG_SPACE_BYTES) {
    device_.violation("register access outside the configuration space");
    return std::nullopt;
  }
  const auto offset = static_cast<std::uint32_t>(byte - base);
  if (offset % 4 != 0) {
    device_.violation(fmt::format("misaligned register access at {:#x}", offset));
    return std::nullopt;
  }
  if (!device_.ready()) device_.violation(fmt::format("register access at {:#x} before attach and ID set", offset));
  return offset;
}

std::uint32_t Emulator::load32(const volatile std::uint32_t* address) {
  const auto offset = register_offset(address);
  const bool failed = injected(Call::RegisterRead, std::nullopt).has_value();
  // A failed read gives all ones, which is what a PCI host commonly sees when a device does not
  // answer.
  const std::uint32_t value = offset && !failed ? device_.host_load(*offset) : 0xFFFFFFFFu;
  log_.push_back({.kind = Access::Kind::Load, .offset = offset.value_or(0), .value = value});
  if (offset) access_order_.loaded(*offset, value);
  return value;
}

void Emulator::store32(volatile std::uint32_t* address, std::uint32_t value) {
  const auto offset = register_offset(address);
  log_.push_back({.kind = Access::Kind::Store, .offset = offset.value_or(0), .value = value});
  if (offset) access_order_.stored(*offset, value);
  // The store is logged and checked for order first, because host_store() also runs the device,
  // whose reaction belongs after it.
  if (offset) device_.host_store(*offset, value);
}

void Emulator::sleep_for(std::chrono::nanoseconds duration) {
  access_order_.slept();
  advance(duration);
}

void Emulator::advance(std::chrono::nanoseconds duration) {
  if (timing_ == Timing::RealTime) {
    std::this_thread::sleep_for(duration);
  } else {
    // Simulated time jumps in one step: after advancing 10 ms, actions due at 2 ms and 5 ms both
    // see the clock at 10 ms, and anything they schedule counts from there.
    now_ += duration;
  }
  device_.run();
}

int Emulator::block_all_signals() {
  // The error is returned, not put in errno, as pthread_sigmask does. Only successful blocks are
  // counted.
  if (faults_.block_signals) return *faults_.block_signals;
  ++signal_blocks_;
  return 0;
}

}  // namespace zor::emulator
