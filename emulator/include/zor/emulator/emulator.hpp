#pragma once
// Emulator: a driver::Platform that is one ZOR device behind its kernel driver,
// in-process and on a virtual clock. It answers the node path only, serves the
// driver's requests, maps the configuration space, records every host access in
// order, lets tests inject faults, and forwards host-buffer memory to the OS.
// A sleep advances virtual time and lets the device act, so long time-outs
// cost no real time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zor/driver/platform.hpp"
#include "zor/emulator/access_log.hpp"
#include "zor/emulator/access_order.hpp"
#include "zor/emulator/autoloader.hpp"
#include "zor/emulator/emulated_device.hpp"
#include "zor/emulator/history_limits.hpp"
#include "zor/emulator/load_registers.hpp"
#include "zor/emulator/running_application.hpp"
#include "zor/emulator/secondary_loader.hpp"

namespace zor::emulator {

// The platform calls a fault can reach, each counted from 0 in call order.
enum class Call { Open, Close, Ioctl, ConfigMmap, BufferMmap, Munmap, RegisterRead };

// Faults to inject. Each failing call returns -1 (MAP_FAILED for a mapping)
// with the errno given and has no effect, except that a failed close still
// releases the descriptor, as on Linux. A failed register read returns all
// ones, as a device that dropped off the bus does.
struct Faults {
  std::optional<int> open;                // errno for open of the node
  std::optional<int> config_mmap;         // errno for the configuration-space mapping
  std::optional<int> buffer_mmap;         // errno for anonymous host-buffer mappings
  std::optional<int> block_signals;       // error number for blocking signals
  std::optional<int> munmap;              // errno for every unmap
  std::optional<int> close;               // errno for every close of the node's descriptor
  std::map<unsigned long, int> requests;  // request code -> errno
  // Only occurrence `occurrence` of `call` fails (of request `request` only, when given).
  struct Occurrence {
    Call call;
    std::size_t occurrence;
    int error;
    std::optional<unsigned long> request = std::nullopt;
  };
  std::vector<Occurrence> occurrences;
  // Register read number `reads_fail_from` and every later one return all ones.
  std::optional<std::size_t> reads_fail_from;
};

// Virtual: time moves only when the host sleeps (in-process tests).
// RealTime: the monotonic clock; a device thread runs the device (a preloaded node).
enum class Timing { Virtual, RealTime };

class Emulator final : public driver::Platform {
 public:
  explicit Emulator(std::string node_path = "/dev/zor0", Timing timing = Timing::Virtual);
  ~Emulator() override;

  // --- Platform --------------------------------------------------------------
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, unsigned long argument) override;
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override;
  int munmap(void* address, std::size_t length) override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  std::chrono::nanoseconds monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  std::size_t page_size() override { return 4096; }
  int block_all_signals() override;

  // --- Tests -----------------------------------------------------------------
  // Strict timing: never more forgiving than the hardware may be. The
  // application takes a start mark only after a delay, and a request does not
  // make the device run first (by default it does, so that stores made before
  // a request reach the device before it, as a real device's registers would).
  // A host that goes on past its start mark before the application took it (a
  // second session, whose wait on 0x3030 the last session's 0 already meets)
  // is then seen, and reported by name. Off by default.
  void set_strict_timing(bool strict);
  bool strict_timing() const { return strict_timing_; }

  EmulatedDevice& device() { return device_; }
  // The device's peripherals: the hardware autoloader and the secondary loader it installs.
  Autoloader& autoloader() { return *autoloader_; }
  SecondaryLoader& secondary_loader() { return *secondary_loader_; }
  // The loaded application's side of the host exchange, once the loader has started it.
  RunningApplication& application() { return *application_; }
  const std::string& node_path() const { return node_path_; }
  Faults& faults() { return faults_; }
  // How many times `call` has been made so far (the count a fault's occurrence refers to).
  std::size_t calls(Call call) const;
  // How many times `request` has been issued so far.
  std::size_t calls(unsigned long request) const;
  // The device's check of the registers around a load.
  LoadRegisters& load_registers() { return *load_registers_; }

  // The latest host accesses, up to history_limits().accesses; log().dropped() counts the older ones.
  const AccessLog& log() const { return log_; }
  void clear_log() { log_.clear(); }

  // How much history the device keeps: the access log, the records of its
  // application and loaders, its notes and violations. Raising a limit keeps
  // more from then on; lowering one lets the excess go at once.
  void set_history_limits(const HistoryLimits& limits);
  const HistoryLimits& history_limits() const { return history_limits_; }

  // Open descriptors of the node, live configuration-space mappings, live host-buffer mappings.
  std::size_t open_descriptors() const { return descriptors_.size(); }
  std::size_t config_mappings() const { return config_mappings_; }
  std::size_t buffer_mappings() const { return buffer_mappings_.size(); }
  std::size_t signal_blocks() const { return signal_blocks_; }

  // Violations of the device and of the emulated kernel driver together (the
  // first ones, up to history_limits().violations; device().violations_dropped() counts the rest).
  std::vector<std::string> violations() const { return device_.violations(); }

  // Virtual time: now, and how much sleeping the host has done.
  std::chrono::nanoseconds now() const;
  void advance(std::chrono::nanoseconds duration);

 private:
  // Register offset of a host access, or nullopt (and a violation) when it misses the space.
  std::optional<std::uint32_t> register_offset(const volatile std::uint32_t* address);
  // Counts this call of `call` and returns the errno of a fault injected into it, if any.
  std::optional<int> injected(Call call, std::optional<int> every_call, std::optional<unsigned long> request = {});

  std::string node_path_;
  Timing timing_;
  std::chrono::nanoseconds now_{std::chrono::seconds(1000)};
  EmulatedDevice device_;
  Autoloader* autoloader_;
  SecondaryLoader* secondary_loader_;
  RunningApplication* application_;
  LoadRegisters* load_registers_;
  // Read-backs and waits, from the host's loads and stores in the order they come.
  AccessOrder access_order_{device_};
  Faults faults_;
  std::map<Call, std::size_t> calls_;
  std::map<unsigned long, std::size_t> request_calls_;
  HistoryLimits history_limits_;
  AccessLog log_{history_limits_.accesses, Keep::Latest};
  std::set<int> descriptors_;
  int next_descriptor_ = 1000;
  std::size_t config_mappings_ = 0;
  std::map<void*, std::size_t> buffer_mappings_;
  std::size_t signal_blocks_ = 0;
  bool strict_timing_ = false;
};

}  // namespace zor::emulator
