/*
 * Models the device in memory: an anonymous mapping holds the registers, and host requests,
 * register stores and scheduled actions drive the peripherals. A request or store changes state
 * under the mutex and then calls run(), which steps the peripherals and fires due actions until a
 * pass finds none. Methods call each other with the mutex held, so it must be one that its owner
 * can lock again. Until an attach request arrives the other requests are refused, and release()
 * brings that state back. Breaches of the expected protocol are recorded as violations, which do
 * not by themselves make a call fail.
 */
#include "zor/emulator/emulated_device.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include <fmt/format.h>

namespace zor::emulator {

namespace {

using requests::AttachRecord;

// The mailbox's record as the driver reads it from the caller's memory.
struct MailboxRecord {
  // Both fields are addresses in the caller's memory, each of a block of five 32-bit words. A zero
  // in either makes the mailbox request fail with EFAULT.
  std::uint64_t sent;
  std::uint64_t received;
};

// Copies through memcpy, so the address need not be aligned for T. It is not checked here: the
// callers turn a zero address away first.
template <typename T>
T read_user(unsigned long address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

std::string request_name(unsigned long code) { return fmt::format("0x{:x}", code); }

// The registers this model gives a meaning to; a store anywhere else is only noted.
constexpr auto MODELLED_REGISTERS = [] {
  using namespace registers;
  // Seven single registers fill entries 0 to 6 and the exchange buffers entries 7 to 22. A
  // register added to the list must raise the 7 in the size and in the loop's index together. This
  // table also decides what the fingerprint covers.
  std::array<std::uint32_t, 7 + 16> offsets{CCSR,     AUTOLOADER_CONTROL, AUTOLOADER_ADDRESS, AUTOLOADER_DATA,
                                            HSP_MARK, HSP_ACKNOWLEDGE,    HOST_INTERFACE};
  for (unsigned instance = 0; instance < 16; ++instance) offsets[7 + instance] = exchange_buffer(instance);
  return offsets;
}();

bool models_register(std::uint32_t offset) {
  return std::find(MODELLED_REGISTERS.begin(), MODELLED_REGISTERS.end(), offset) != MODELLED_REGISTERS.end();
}

}  // namespace

EmulatedDevice::EmulatedDevice(Clock clock)
    : clock_(std::move(clock)), host_page_size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
  // Anonymous pages start zeroed, so registers read 0 until something is stored. A failed mapping
  // throws, so a constructed device has a valid register space.
  void* space = ::mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (space == MAP_FAILED) throw std::bad_alloc();
  config_ = static_cast<std::uint32_t*>(space);
}

EmulatedDevice::~EmulatedDevice() { ::munmap(config_, CONFIG_SPACE_BYTES); }

// The errno value goes to *error on failure only, so a caller that tests *error must set it to 0
// beforehand, as Emulator::ioctl does. The device runs after a successful request while the lock
// is still held, so no other thread's store can come between the two.
int EmulatedDevice::request(unsigned long code, unsigned long argument, int* error) {
  std::lock_guard lock(mutex_);
  const int result = handle_request(code, argument);
  if (result != 0) {
    *error = result;
    return -1;
  }
  run();
  return 0;
}

// Returns 0 or an errno value. Attach is handled first because it alone is valid on a device that
// is not attached; a second attach is recorded as a violation yet still succeeds.
int EmulatedDevice::handle_request(unsigned long code, unsigned long argument) {
  // Requests that take no pointer are passed 0 by a correct host.
  auto expect_zero = [&] {
    if (argument != 0)
      violation(fmt::format("request {} with argument {:#x}, expected 0", request_name(code), argument));
  };
  if (code == requests::ATTACH) {
    expect_zero();
    if (attached_) violation("attach request on an attached device");
    attached_ = true;
    return 0;
  }
  if (!attached_) {
    bool known = false;
    for (unsigned long c :
         {requests::SET_ID, requests::ATTACH_BUFFER, requests::DETACH_BUFFER, requests::DETACH_ALL_BUFFERS,
          requests::MAILBOX, requests::STOP_MONITORING, requests::START_MONITORING, requests::ACCUMULATE_ERRORS,
          requests::NOTIFY_RESET, requests::SET_SECONDARY_ID}) {
      known = known || c == code;
    }
    // An unknown code gives ENOTTY before and after attach and leaves no violation. Only a known
    // request made too early counts as a breach, with ENODEV.
    if (!known) return ENOTTY;
    violation(fmt::format("request {} before attach", request_name(code)));
    return ENODEV;
  }
  if (code == requests::SET_ID) {
    expect_zero();
    identified_ = true;
    return 0;
  }
  if (code == requests::STOP_MONITORING || code == requests::START_MONITORING || code == requests::ACCUMULATE_ERRORS ||
      code == requests::NOTIFY_RESET || code == requests::DETACH_ALL_BUFFERS) {
    expect_zero();
    // Peripherals hear of each detached buffer first and then of the request itself, which reaches
    // them even when nothing was attached. The other requests in this group change nothing here.
    if (code == requests::DETACH_ALL_BUFFERS) {
      detach_all();
      for (auto& peripheral : peripherals_) peripheral->detach_all_requested(*this);
    }
    return 0;
  }
  if (code == requests::SET_SECONDARY_ID) {
    if (argument == 0) {
      violation("set secondary ID without a pointer");
      return EFAULT;
    }
    if (read_user<std::uint32_t>(argument) != 0) violation("set secondary ID with a non-zero ID");
    return 0;
  }
  if (code == requests::MAILBOX) {
    if (argument == 0) return EFAULT;
    const auto record = read_user<MailboxRecord>(argument);
    if (record.sent == 0 || record.received == 0) return EFAULT;
    // The words are copied out before the reply is written, so the recorded request stays right
    // even if the host uses one block for both directions. The upper 16 bits of the first word are
    // the kind: 0x00030010 has kind 3.
    auto sent = read_user<std::array<std::uint32_t, 5>>(record.sent);
    mailbox_requests_.push_back(sent);
    // The management controller resets the device before it replies.
    if (sent[0] >> 16 == RESET_REQUEST_KIND) reset();
    // With replies turned off the request still succeeds and the receive block keeps its old
    // contents. Otherwise a reset request gets the words from set_mailbox_reply() and any other
    // kind gets five zeros.
    if (!mailbox_writes_reply_) return 0;
    std::array<std::uint32_t, 5> reply{};
    if (sent[0] >> 16 == RESET_REQUEST_KIND) reply = mailbox_reply_;
    std::memcpy(reinterpret_cast<void*>(record.received), reply.data(), sizeof reply);
    return 0;
  }
  if (code == requests::ATTACH_BUFFER) {
    if (argument == 0) return EFAULT;
    const auto record = read_user<AttachRecord>(argument);
    if (record.size == 0 || record.address == 0 || record.index > MAX_BUFFER_INDEX) return EINVAL;
    // An index in use keeps its first buffer; the host has to detach it before attaching another
    // under the same number.
    if (buffers_.contains(record.index)) {
      violation(fmt::format("buffer index {} attached twice", record.index));
      return EBUSY;
    }
    // The span refers to the host's own memory, not to a copy, so that memory must stay mapped
    // while attached. unmap_host_memory() empties the span before the pages go.
    buffers_[record.index] = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(record.address), record.size);
    for (auto& peripheral : peripherals_) peripheral->buffer_attached(*this, record.index);
    return 0;
  }
  if (code == requests::DETACH_BUFFER) {
    // Here the argument is the index itself, not a pointer. An index with nothing attached gives
    // EINVAL and no peripheral is told.
    const auto index = static_cast<std::uint32_t>(argument);
    if (buffers_.erase(index) != 1) return EINVAL;
    for (auto& peripheral : peripherals_) peripheral->buffer_detached(*this, index);
    return 0;
  }
  return ENOTTY;
}

// The indexes are copied and the map emptied before any peripheral is told, so each callback finds
// all the old buffers gone and may change the map without upsetting this loop.
void EmulatedDevice::detach_all() {
  const std::vector<std::uint32_t> indexes = attached_indexes();
  buffers_.clear();
  for (std::uint32_t index : indexes) {
    for (auto& peripheral : peripherals_) peripheral->buffer_detached(*this, index);
  }
}

// Peripherals are told last, so they see cleared registers, empty tile memory and the Reset stage.
// Attached buffers and the recorded requests, violations and notes are left alone here.
void EmulatedDevice::reset() {
  std::lock_guard lock(mutex_);
  // Work the device had scheduled dies with it; what it was doing ends now.
  scheduled_ = {};
  while (!open_activities_.empty()) activity_ended(open_activities_.back());
  for (std::size_t word = 0; word < CONFIG_SPACE_BYTES / 4; ++word) {
    std::atomic_ref<std::uint32_t>(config_[word]).store(0, std::memory_order_release);
  }
  // Clearing wiped the stuck bits as well, so they are put back: a register with mask 0x80 reads
  // 0x80 after a reset, not 0.
  for (const auto& [offset, mask] : stuck_bits_) set_reg(offset, mask);
  tiles_.clear();
  stage_ = Stage::Reset;
  for (auto& peripheral : peripherals_) peripheral->device_reset(*this);
}

// Runs the caller's unmap under the lock, after dropping every attached span that overlaps the
// range, so device code holding the lock cannot touch memory that is going away.
int EmulatedDevice::unmap_host_memory(void* address, std::size_t length, const std::function<int()>& unmap) {
  std::lock_guard lock(mutex_);
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = begin + length;
  for (auto& [index, memory] : buffers_) {
    const auto first = reinterpret_cast<std::uintptr_t>(memory.data());
    // Ranges are half open: a buffer at 0x1000 of 0x1000 bytes is not touched by an unmap that
    // begins at 0x2000.
    if (memory.empty() || first >= end || begin >= first + memory.size()) continue;
    violation(fmt::format("host memory of buffer index {} unmapped while attached", index));
    // Only the span is emptied. The index stays attached, so buffer_attached() remains true and
    // the host can still detach it.
    memory = {};
    for (auto& peripheral : peripherals_) peripheral->buffer_unmapped(*this, index);
  }
  return unmap();
}

// Forgets the attach, the ID and the buffers, so the next handle must set them up again.
// Registers, tile memory and stage carry over, since this is not a reset.
void EmulatedDevice::release() {
  std::lock_guard lock(mutex_);
  attached_ = false;
  identified_ = false;
  detach_all();
}

void EmulatedDevice::set_stores_unseen(bool unseen) {
  std::lock_guard lock(mutex_);
  stores_unseen_ = unseen;
}

bool EmulatedDevice::stores_unseen() const {
  std::lock_guard lock(mutex_);
  return stores_unseen_;
}

bool EmulatedDevice::ready() const {
  std::lock_guard lock(mutex_);
  return attached_ && identified_;
}

// Takes a byte offset: 0x10 is config_[4]. There is no range check, so callers must stay below
// CONFIG_SPACE_BYTES.
std::uint32_t& EmulatedDevice::word(std::uint32_t offset) const { return config_[offset / 4]; }

void EmulatedDevice::host_store(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  // The insert succeeds once per offset, so repeated stores to an unmodelled register give a
  // single note. The value is stored either way.
  if (!models_register(offset) && unmodelled_stores_.insert(offset).second) {
    note(fmt::format("store to register {:#x}, which the device does not model", offset));
  }
  set_reg(offset, value);
  // Peripherals get the value as the host wrote it, without stuck bits; reg() gives the value that
  // ended up in the register.
  for (auto& peripheral : peripherals_) peripheral->host_stored(*this, offset, value);
  run();
}

std::uint32_t EmulatedDevice::host_load(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  return reg(offset);
}

std::uint32_t EmulatedDevice::reg(std::uint32_t offset) const {
  std::lock_guard lock(mutex_);
  // Atomic with acquire order, matching the release in set_reg(), because a host that has the
  // space mapped can reach these words without taking the mutex.
  return std::atomic_ref<std::uint32_t>(word(offset)).load(std::memory_order_acquire);
}

void EmulatedDevice::set_reg(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  // With a mask of 0x80, storing 0x01 leaves 0x81, whether the store comes from the host or the
  // device.
  if (auto stuck = stuck_bits_.find(offset); stuck != stuck_bits_.end()) value |= stuck->second;
  std::atomic_ref<std::uint32_t>(word(offset)).store(value, std::memory_order_release);
}

void EmulatedDevice::stick_bits(std::uint32_t offset, std::uint32_t mask) {
  std::lock_guard lock(mutex_);
  stuck_bits_[offset] |= mask;
  // Storing the present value again makes the new bits show at once instead of at the next store.
  set_reg(offset, reg(offset));
}

// An empty span means either that nothing is attached or that the memory was unmapped while
// attached; buffer_attached() tells the two apart.
std::span<std::uint8_t> EmulatedDevice::host_buffer(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  auto found = buffers_.find(index);
  return found == buffers_.end() ? std::span<std::uint8_t>() : found->second;
}

bool EmulatedDevice::buffer_attached(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  return buffers_.contains(index);
}

std::size_t EmulatedDevice::host_page_size() const {
  std::lock_guard lock(mutex_);
  return host_page_size_;
}

void EmulatedDevice::set_host_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  host_page_size_ = size;
}

std::vector<std::uint32_t> EmulatedDevice::attached_indexes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> indexes;
  for (const auto& [index, memory] : buffers_) indexes.push_back(index);
  return indexes;
}

// The action runs later inside run(), on whichever thread calls it and with the lock held. The
// sequence number rises with each call, so actions due at the same instant can still be told
// apart.
void EmulatedDevice::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  scheduled_.push(Scheduled{now() + delay, sequence_++, std::move(action)});
}

bool EmulatedDevice::has_scheduled_work() const {
  std::lock_guard lock(mutex_);
  return !scheduled_.empty();
}

std::uint64_t EmulatedDevice::modelled_registers_fingerprint() const {
  // FNV-1a over the values: two states that differ collide with negligible odds.
  std::uint64_t fingerprint = 0xCBF29CE484222325;
  // Only modelled registers count, so stores elsewhere do not keep the device thread on its fast
  // poll. Multiplying after each value makes position matter: two registers that swap values
  // normally change the result.
  for (std::uint32_t offset : MODELLED_REGISTERS) {
    fingerprint =
        (fingerprint ^ std::atomic_ref<std::uint32_t>(word(offset)).load(std::memory_order_acquire)) * 0x100000001B3;
  }
  return fingerprint;
}

void EmulatedDevice::run() {
  std::lock_guard lock(mutex_);
  // Actions and peripherals may store registers, which runs the device again;
  // the outermost run finishes the work.
  if (running_) return;
  running_ = true;
  // An action may give a peripheral new work, so the peripherals step again after any pass that
  // ran one. An action that keeps rescheduling itself with no delay would hold this loop forever.
  for (bool progressed = true; progressed;) {
    progressed = false;
    for (auto& peripheral : peripherals_) peripheral->step(*this);
    while (!scheduled_.empty() && scheduled_.top().due <= now()) {
      // Copied and popped before the call, because the action may schedule more work or reset the
      // device, either of which changes the queue under it.
      auto action = scheduled_.top().action;
      scheduled_.pop();
      action();
      progressed = true;
    }
  }
  running_ = false;
}

EmulatedDevice::Stage EmulatedDevice::stage() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

void EmulatedDevice::set_stage(Stage stage) {
  std::lock_guard lock(mutex_);
  stage_ = stage;
  // Peripherals hear this on every call that names this stage, even if the device is already in
  // it.
  if (stage == Stage::SecondaryLoader) {
    for (auto& peripheral : peripherals_) peripheral->load_began(*this);
  }
}

bool EmulatedDevice::write_tile(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // The address is checked against the end first, so the subtraction cannot wrap. A refused write
  // creates no entry for the tile.
  if (address < TILE_MEMORY_BASE || address > TILE_MEMORY_END || bytes.size() > TILE_MEMORY_END - address) return false;
  auto& memory = tiles_[tile];
  const std::size_t end = address - TILE_MEMORY_BASE + bytes.size();
  // Memory grows only to the highest byte written, with gaps zero-filled: 4 bytes at base + 8 on a
  // new tile give 12 bytes, the first 8 of them zero.
  if (memory.size() < end) memory.resize(end);
  std::copy(bytes.begin(), bytes.end(), memory.begin() + (address - TILE_MEMORY_BASE));
  return true;
}

std::vector<std::uint8_t> EmulatedDevice::tile_memory(std::uint32_t tile) const {
  std::lock_guard lock(mutex_);
  auto found = tiles_.find(tile);
  return found == tiles_.end() ? std::vector<std::uint8_t>() : found->second;
}

std::vector<std::uint8_t> EmulatedDevice::tile_bytes(std::uint32_t tile, std::uint32_t address,
                                                     std::size_t length) const {
  std::lock_guard lock(mutex_);
  auto found = tiles_.find(tile);
  if (found == tiles_.end() || address < TILE_MEMORY_BASE) return {};
  const std::vector<std::uint8_t>& memory = found->second;
  const std::size_t start = address - TILE_MEMORY_BASE;
  if (start >= memory.size()) return {};
  // Asking for more than was written returns what there is: with 12 bytes stored, 16 bytes from
  // base + 8 give 4.
  const std::size_t end = start + std::min(length, memory.size() - start);
  return {memory.begin() + static_cast<std::ptrdiff_t>(start), memory.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<std::uint32_t> EmulatedDevice::written_tiles() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> tiles;
  for (const auto& [tile, memory] : tiles_) tiles.push_back(tile);
  return tiles;
}

void EmulatedDevice::set_mailbox_reply(std::array<std::uint32_t, 5> words) {
  std::lock_guard lock(mutex_);
  mailbox_reply_ = words;
}

void EmulatedDevice::set_mailbox_writes_reply(bool writes) {
  std::lock_guard lock(mutex_);
  mailbox_writes_reply_ = writes;
}

std::vector<std::array<std::uint32_t, 5>> EmulatedDevice::mailbox_requests() const {
  std::lock_guard lock(mutex_);
  return mailbox_requests_.to_vector();
}

void EmulatedDevice::violation(std::string what) {
  std::lock_guard lock(mutex_);
  // The reporter falls silent once the history is full, while later violations still go to the
  // history to be counted. It runs with the lock held.
  if (reporter_ && violations_.size() < violations_.limit()) reporter_(true, what);
  violations_.push_back(std::move(what));
}

void EmulatedDevice::set_reporter(Reporter reporter) {
  std::lock_guard lock(mutex_);
  reporter_ = std::move(reporter);
}

void EmulatedDevice::set_activity_observer(ActivityObserver observer) {
  std::lock_guard lock(mutex_);
  activity_observer_ = std::move(observer);
}

void EmulatedDevice::activity_began(std::string name, std::string hand_over) {
  std::lock_guard lock(mutex_);
  open_activities_.push_back(name);
  if (activity_observer_) activity_observer_(Activity{std::move(name), true, std::move(hand_over)});
}

void EmulatedDevice::activity_ended(std::string name) {
  std::lock_guard lock(mutex_);
  // Searched from the newest, so with two open activities of one name the inner one closes first.
  // An end without a matching beginning still reaches the observer.
  if (auto open = std::find(open_activities_.rbegin(), open_activities_.rend(), name);
      open != open_activities_.rend()) {
    // A reverse iterator's base() is one element further on, so it is advanced once to erase the
    // element that was found.
    open_activities_.erase(std::next(open).base());
  }
  if (activity_observer_) activity_observer_(Activity{std::move(name), false, {}});
}

std::vector<std::string> EmulatedDevice::violations() const {
  std::lock_guard lock(mutex_);
  return violations_.to_vector();
}

std::size_t EmulatedDevice::violations_dropped() const {
  std::lock_guard lock(mutex_);
  return violations_.dropped();
}

// With 100 kept and 3 dropped this reads "3 more violations after the first 100 were counted but
// not kept"; with none dropped it is empty.
std::string EmulatedDevice::dropped_violations_line() const {
  std::lock_guard lock(mutex_);
  if (violations_.dropped() == 0) return {};
  const bool one = violations_.dropped() == 1;
  return fmt::format("{} more {} after the first {} {} counted but not kept", violations_.dropped(),
                     one ? "violation" : "violations", violations_.size(), one ? "was" : "were");
}

void EmulatedDevice::note(std::string what) {
  std::lock_guard lock(mutex_);
  // Unlike violations, notes go to the reporter even when the history is full.
  if (reporter_) reporter_(false, what);
  notes_.push_back(std::move(what));
}

std::vector<std::string> EmulatedDevice::notes() const {
  std::lock_guard lock(mutex_);
  return notes_.to_vector();
}

std::size_t EmulatedDevice::notes_dropped() const {
  std::lock_guard lock(mutex_);
  return notes_.dropped();
}

void EmulatedDevice::set_history_limits(const HistoryLimits& limits) {
  std::lock_guard lock(mutex_);
  mailbox_requests_.set_limit(limits.records);
  violations_.set_limit(limits.violations);
  notes_.set_limit(limits.notes);
}

}  // namespace zor::emulator
