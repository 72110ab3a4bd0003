#pragma once
// HostCallRunner: the engine behind HostSession. It owns the session's pages and
// its copy of the host-exchange description, borrows the Device (which must
// outlive it), and holds the device's claim from its first start on. Its steps
// (attach, prepare, drive, drive_handshake, collect, the streamed run, the
// command word) are public to the driver's own code, its tests and benchmarks;
// run on their own they can leave a call half done, so users go through
// HostSession, which runs whole calls only. Movable, not copyable; used by one
// thread at a time. Destroying it detaches the pages it attached before their
// memory is released, then releases its claim.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host_call_staging.hpp"
#include "session_pages.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/device_claim.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::driver {

class HostCallRunner {
 public:
  // Lays the pages out and allocates the arena; touches no register.
  [[nodiscard]] static Result<HostCallRunner> create(Device& device, package::HostExchange protocol);

  HostCallRunner(HostCallRunner&& other) noexcept;
  HostCallRunner& operator=(HostCallRunner&&) = delete;
  HostCallRunner(const HostCallRunner&) = delete;
  HostCallRunner& operator=(const HostCallRunner&) = delete;
  // Detaches the attached pages, last attached first; failures are ignored.
  ~HostCallRunner();

  // --- Whole operations, as HostSession documents them -----------------------
  [[nodiscard]] Result<> start();
  void set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay);
  void clear_write_jitter() { write_jitter_.reset(); }
  [[nodiscard]] Result<std::vector<std::uint8_t>> invoke(std::string_view name, std::span<const std::uint8_t> input);
  [[nodiscard]] Result<> invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output);

  // --- Start-up steps --------------------------------------------------------
  // Detaches every buffer of the device, then attaches the pages in attach order.
  // A failed attach request detaches the pages attached so far.
  [[nodiscard]] Result<> attach();
  // The optional jitter, then 1 on the HSP acknowledge register.
  [[nodiscard]] Result<> acknowledge_device();
  // The optional jitter's pause; does nothing without jitter.
  void delay_host_write();
  // Polls the HSP mark register for the application taking the start mark
  // (0), for at most START_MARK_GRACE; never fails.
  void give_start_mark_time();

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
  [[nodiscard]] Result<package::HostCall> invoke_streaming_deferred(std::string_view name,
                                                                    std::span<const std::uint8_t> input);
  // The call's command word into the command page, fenced.
  [[nodiscard]] Result<> write_command(const package::HostCall& call);

  // --- State -----------------------------------------------------------------
  // Every page of attach_order is attached.
  bool attached() const { return attached_pages_.size() == protocol_.attach_order.size(); }
  const package::HostExchange& protocol() const { return protocol_; }
  std::span<const std::uint32_t> attached_pages() const { return attached_pages_; }
  const std::optional<HostWriteJitter>& write_jitter() const { return write_jitter_; }
  const SessionPages& pages() const { return pages_; }
  // A streamed call's output between its phases and its collect.
  const std::optional<StreamedOutput>& streamed_output() const { return streamed_output_; }

 private:
  HostCallRunner(Device& device, package::HostExchange protocol, SessionPages pages);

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
  SessionPages pages_;
  std::vector<bool> streamed_calls_;  // by position in protocol_.calls, decided once
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
  // Taken by the first start, even a failed one; released last, after the pages are detached.
  std::optional<DeviceClaim> claim_;
  bool started_ = false;
};

}  // namespace zor::driver
