#pragma once
// EmulatedDevice: one ZOR device behind its kernel driver. It holds the
// configuration space, serves the driver's requests, keeps the host buffers the
// driver attached, runs its peripherals on a clock it is given, and records
// every protocol violation it sees from the host.
//
// It is the same model whether the host calls in-process (Emulator, virtual
// time) or from a device thread running in real time; entry points lock, so a
// device thread and the host thread may both call in.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zor/emulator/bounded_history.hpp"
#include "zor/emulator/device_map.hpp"
#include "zor/emulator/history_limits.hpp"
#include "zor/emulator/peripheral.hpp"

namespace zor::emulator {

class EmulatedDevice {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;

  explicit EmulatedDevice(Clock clock);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // --- Kernel driver -------------------------------------------------------
  // Serves one request. Returns 0, or -1 with the error number in `*error`.
  int request(unsigned long code, unsigned long argument, int* error);
  // The descriptor was closed: the driver forgets the attachment and its buffers.
  void release();

  // --- Configuration space -------------------------------------------------
  // The space's memory, CONFIG_SPACE_BYTES long and page-aligned; what the node maps.
  std::uint32_t* config_space() { return config_; }
  // A host store that reached register `offset`: it is written, peripherals see it, the device runs.
  // The first store to a register the model gives no meaning to is noted.
  void host_store(std::uint32_t offset, std::uint32_t value);
  std::uint32_t host_load(std::uint32_t offset);
  // Whether register accesses are allowed yet (attach and ID set done).
  bool ready() const;
  // Behind a node the host's stores are plain memory the device never sees
  // one by one: what peripherals would check at a store, they then judge from
  // the registers as they find them. In-process (the default) every host
  // store comes through host_store.
  void set_stores_unseen(bool unseen);
  bool stores_unseen() const;

  // Device-side register access (peripherals, tests): no violation checks, not host accesses.
  std::uint32_t reg(std::uint32_t offset) const;
  void set_reg(std::uint32_t offset, std::uint32_t value);
  // Bits that stay set whatever is written: a register that does not clear.
  void stick_bits(std::uint32_t offset, std::uint32_t mask);

  // A reset of the whole device (the management controller's reset request):
  // the reset stage, every register 0 (but stuck bits), tile memory and pending
  // work gone, every peripheral idle. What a test set stays: delays, stalls,
  // stuck bits, faults, the application's function, history limits. The
  // kernel driver's state (attachment, buffers) is not the device's and stays.
  void reset();

  // --- Host memory ---------------------------------------------------------
  // The host memory attached under `index`, or an empty span (also when the
  // host unmapped it while it was attached).
  std::span<std::uint8_t> host_buffer(std::uint32_t index);
  bool buffer_attached(std::uint32_t index) const;
  std::vector<std::uint32_t> attached_indexes() const;
  // The host unmaps [address, address + length), and `unmap` does it: every
  // attached buffer that overlaps it is a violation and loses its memory, so
  // that the device never reaches it again. Both happen under the device's
  // lock, so a device thread is never inside the memory as it goes. Returns
  // what `unmap` returned.
  int unmap_host_memory(void* address, std::size_t length, const std::function<int()>& unmap);
  // The host's page size, at whose multiples its host pages lie apart in
  // their arena (default: this machine's page size).
  std::size_t host_page_size() const;
  void set_host_page_size(std::size_t size);

  // --- Time and work -------------------------------------------------------
  std::chrono::nanoseconds now() const { return clock_(); }
  // Runs `action` once the clock reaches now + delay (and the device gets to run).
  void schedule(std::chrono::nanoseconds delay, std::function<void()> action);
  // Runs peripherals and every scheduled action that is due.
  void run();
  // Whether an action is scheduled and not yet run (due or not).
  bool has_scheduled_work() const;
  // A number that changes whenever a register the model gives a meaning to
  // does: host stores are plain memory writes, and this is how a device thread
  // notices them without scanning the whole space.
  std::uint64_t modelled_registers_fingerprint() const;

  // --- Model ---------------------------------------------------------------
  // Where the device is in its life: the autoloader installs the secondary
  // loader, which takes tile batches and then starts the application.
  enum class Stage { Reset, SecondaryLoader, ApplicationStarting, ApplicationRunning };
  Stage stage() const;
  void set_stage(Stage stage);

  // Tile memory, kept from the first application address (0x4C000) up to the
  // highest byte written, so that unused tiles cost nothing.
  static constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;
  static constexpr std::uint32_t TILE_MEMORY_END = 0xE8000;
  // Writes `bytes` at `address` of `tile`; false (and nothing written) outside the window.
  bool write_tile(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  // The tile's memory from TILE_MEMORY_BASE on, as far as it was written; empty if never written.
  std::vector<std::uint8_t> tile_memory(std::uint32_t tile) const;
  // Up to `length` written bytes of `tile` from `address` on (fewer where the writes end).
  std::vector<std::uint8_t> tile_bytes(std::uint32_t tile, std::uint32_t address, std::size_t length) const;
  std::vector<std::uint32_t> written_tiles() const;

  // Adds a peripheral; the device owns it. Returns it for the caller's use.
  template <typename P, typename... Args>
  P& add(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto owned = std::make_unique<P>(std::forward<Args>(args)...);
    P& reference = *owned;
    peripherals_.push_back(std::move(owned));
    return reference;
  }

  // The reply word 0 to a reset request; the default carries RESET_REQUEST_KIND in its upper half.
  void set_mailbox_reply(std::array<std::uint32_t, 5> words);
  // Whether a mailbox request gets a reply written (default): without one the
  // caller's reply record keeps whatever it held.
  void set_mailbox_writes_reply(bool writes);
  // The latest mailbox requests the device received (up to HistoryLimits::records), in order.
  std::vector<std::array<std::uint32_t, 5>> mailbox_requests() const;

  // The host's protocol violations, in order: the first ones, up to
  // HistoryLimits::violations; the rest are counted. Tests assert there are none.
  void violation(std::string what);
  std::vector<std::string> violations() const;
  std::size_t violations_dropped() const;
  // "N more violations after the first M were counted but not kept", or empty
  // when every violation was kept: the line a report ends with.
  std::string dropped_violations_line() const;
  // What the device noted about itself (what it checked, what it could not):
  // the latest ones, up to HistoryLimits::notes.
  void note(std::string what);
  std::vector<std::string> notes() const;
  std::size_t notes_dropped() const;
  // The limits of the notes, the violations and the mailbox requests kept.
  void set_history_limits(const HistoryLimits& limits);
  // Called with each violation (true) and note (false) as it is kept, so
  // that a report can outlive a process that dies without cleaning up.
  using Reporter = std::function<void(bool violation, const std::string& what)>;
  void set_reporter(Reporter reporter);

  // What the device is busy with, for a trace of its side: an activity begins
  // when the device picks up what the host handed over (a batch, the execute
  // sentinel, the start mark, the pages, a phase) and ends when it hands it
  // back. `hand_over` is the id under which a host's trace starts a flow for
  // that hand-over, empty where there is none.
  struct Activity {
    std::string name;
    bool begins = true;
    std::string hand_over;
  };
  // Called on the device's thread, under the device's lock, as each activity begins or ends.
  using ActivityObserver = std::function<void(const Activity&)>;
  void set_activity_observer(ActivityObserver observer);
  void activity_began(std::string name, std::string hand_over = {});
  void activity_ended(std::string name);

  std::recursive_mutex& mutex() const { return mutex_; }

 private:
  struct Scheduled {
    std::chrono::nanoseconds due;
    std::uint64_t sequence;
    std::function<void()> action;
    bool operator>(const Scheduled& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  int handle_request(unsigned long code, unsigned long argument);
  // Forgets every attached buffer and tells the peripherals, index by index.
  void detach_all();
  std::uint32_t& word(std::uint32_t offset) const;

  Clock clock_;
  mutable std::recursive_mutex mutex_;
  std::uint32_t* config_;
  std::map<std::uint32_t, std::uint32_t> stuck_bits_;

  bool attached_ = false;
  bool identified_ = false;
  bool stores_unseen_ = false;
  std::map<std::uint32_t, std::span<std::uint8_t>> buffers_;  // empty: unmapped while attached
  std::size_t host_page_size_;
  std::array<std::uint32_t, 5> mailbox_reply_{RESET_REQUEST_KIND << 16, 0, 0, 0, 0};
  bool mailbox_writes_reply_ = true;
  BoundedHistory<std::array<std::uint32_t, 5>> mailbox_requests_{HistoryLimits{}.records, Keep::Latest};
  std::set<std::uint32_t> unmodelled_stores_;

  Stage stage_ = Stage::Reset;
  std::map<std::uint32_t, std::vector<std::uint8_t>> tiles_;

  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> scheduled_;
  std::uint64_t sequence_ = 0;
  bool running_ = false;
  std::vector<std::unique_ptr<Peripheral>> peripherals_;
  BoundedHistory<std::string> violations_{HistoryLimits{}.violations, Keep::Earliest};
  BoundedHistory<std::string> notes_{HistoryLimits{}.notes, Keep::Latest};
  Reporter reporter_;
  ActivityObserver activity_observer_;
  // Activities begun and not yet ended, which a reset ends.
  std::vector<std::string> open_activities_;
};

// Largest buffer index the driver accepts.
inline constexpr std::uint32_t MAX_BUFFER_INDEX = 255;

}  // namespace zor::emulator
