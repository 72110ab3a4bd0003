#pragma once
// HostSession: the host side of a loaded application's host exchange. It holds
// every host page of one package in a single arena, attaches the pages to the
// device and performs the start-up handshake, then runs host calls by name and
// returns their output images. It borrows the Device, which must outlive it, and
// keeps its own copy of the host-exchange description. Movable, not copyable;
// used by one thread at a time. Destroying it detaches the pages it attached
// before their memory is released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/driver/host_buffer.hpp"
#include "zor/driver/host_call_staging.hpp"
#include "zor/driver/host_page_arena.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::driver {

// A random pause of up to `max_delay` before each of the session's writes to the
// HSP registers, to shake out timing assumptions on the device's side.
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay{0};
};

namespace testing {
class HostSessionSteps;
}

// Public is what a user needs to run calls: create, start, invoke and
// invoke_into, the write jitter, and the state that says what the session is
// and holds attached. The steps a call is made of (staging, the phases, the
// collecting) and the start-up's parts are private: on their own they can run a
// call on the wrong path or leave half of one behind, reporting success.
// Tests and benchmarks reach them through testing::HostSessionSteps.
class HostSession {
 public:
  // Lays the pages out and allocates the arena; touches no register.
  [[nodiscard]] static Result<HostSession> create(Device& device, package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches the attached pages, last attached first; failures are ignored.
  ~HostSession();

  // --- Start-up --------------------------------------------------------------
  // Mark 1 on the HSP mark register, attach, hand over, wait. A session that was
  // started once refuses a second start with Invalid "host session already started".
  // The first start, even a failed one, makes this the device's session until
  // it goes; any other session's start is refused with Invalid "another host
  // session is started on this device" before anything is written.
  [[nodiscard]] Result<> start();
  // Delays drawn uniformly from 0 to max_delay in whole microseconds, both
  // included, before each of the session's HSP writes; a zero (or negative)
  // maximum keeps the jitter and draws 0 each time.
  void set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay);
  void clear_write_jitter() { write_jitter_.reset(); }

  // --- Calls -----------------------------------------------------------------
  // Runs the named call: streamed when its slices share page bytes, prepared otherwise.
  [[nodiscard]] Result<std::vector<std::uint8_t>> invoke(std::string_view name, std::span<const std::uint8_t> input);
  // Runs the named call as invoke does, writing its output image into `output`,
  // which must be exactly as long as the call's outputs reach (Invalid "{name}
  // output image is {n} bytes, not {m}" before anything moves otherwise). On
  // either path the call allocates nothing (when its output slices come in
  // file-offset order) and zeroes only the output bytes no output slice covers;
  // a streamed call captures its output batches straight into `output` and
  // leaves no streamed output behind. After a failure `output` holds what was
  // captured so far.
  [[nodiscard]] Result<> invoke_into(std::string_view name, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

  // --- State -----------------------------------------------------------------
  // Every page of attach_order is attached.
  bool attached() const { return attached_pages_.size() == protocol_.attach_order.size(); }
  const package::HostExchange& protocol() const { return protocol_; }
  std::span<const std::uint32_t> attached_pages() const { return attached_pages_; }
  const std::optional<HostWriteJitter>& write_jitter() const { return write_jitter_; }

 private:
  friend class testing::HostSessionSteps;

  HostSession(Device& device, package::HostExchange protocol, HostBuffer storage, HostPageMap pages);

  // --- Start-up steps --------------------------------------------------------
  // Detaches every buffer of the device, then attaches the pages in attach order.
  // A failed attach request detaches the pages attached so far.
  [[nodiscard]] Result<> attach();
  // The optional jitter, then 1 on the HSP acknowledge register.
  [[nodiscard]] Result<> acknowledge_device();
  // The optional jitter's pause; does nothing without jitter.
  void delay_host_write();

  // --- Call steps ------------------------------------------------------------
  // Stages a call on the prepared path: inputs in, outputs poisoned, command word.
  [[nodiscard]] Result<package::HostCall> prepare(std::string_view name, std::span<const std::uint8_t> input);
  // Runs a prepared call's phases and collects its output image.
  [[nodiscard]] Result<std::vector<std::uint8_t>> drive(package::HostCall call);
  // The call's phases, without data movement.
  [[nodiscard]] Result<> drive_handshake(const package::HostCall& call);
  // The output image: the rest of a streamed output, or the output slices' page bytes.
  [[nodiscard]] Result<std::vector<std::uint8_t>> collect(const package::HostCall& call);
  // Runs a call batch by batch between its phases; the output batches the phases
  // do not reach are left for collect.
  [[nodiscard]] Result<package::HostCall> invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input);
  // The call's command word into the command page, fenced.
  [[nodiscard]] Result<> write_command(const package::HostCall& call);

  const package::HostCall* find_call(std::string_view name) const;
  // Whether the call, one of protocol().calls, takes the streaming path.
  bool streams(const package::HostCall& call) const { return streamed_calls_[&call - protocol_.calls.data()]; }
  [[nodiscard]] Result<> stage(const package::HostCall& call, std::span<const std::uint8_t> input);
  // Checks a streamed call's input length and batch lists; nothing moves.
  [[nodiscard]] Result<> check_streamed(const package::HostCall& call, std::span<const std::uint8_t> input) const;
  // The phases of a streamed call; each output slice captured goes into `image` and is counted in `captured`.
  [[nodiscard]] Result<> run_streamed_phases(const package::HostCall& call, std::span<const std::uint8_t> input,
                                             std::span<std::uint8_t> image, std::size_t& captured);
  // A streamed call captured straight into `output`, which is as long as its outputs reach.
  [[nodiscard]] Result<> stream_into(const package::HostCall& call, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output);
  [[nodiscard]] Result<> hand_over_phase(const package::HostCall& call, std::uint32_t phase);
  void detach_recorded_pages();

  Device* device_;
  package::HostExchange protocol_;
  HostBuffer storage_;  // the arena holding every page
  HostPageMap pages_;
  std::vector<bool> streamed_calls_;  // by position in protocol_.calls, decided once
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  // A streamed call's output between its phases and its collect.
  std::optional<StreamedOutput> streamed_output_;
  bool started_ = false;
};

}  // namespace zor::driver
