#pragma once
// HostSession: the host side of a loaded application's host exchange. It holds
// every host page of one package in a single arena, attaches the pages to the
// device and performs the start-up handshake, then runs host calls by name and
// returns their output images. It borrows the Device, which must outlive it, and
// keeps its own copy of the host-exchange description. Movable, not copyable (a
// moved-from session may only be destroyed); used by one thread at a time, as
// its device is, while sessions on other devices run at once on their own
// threads. Destroying it detaches the pages it attached before their memory is
// released, then gives the device back for another session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "zor/driver/device.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::driver {

// A random pause of up to `max_delay` before each of the session's writes to the
// HSP registers, to shake out timing assumptions on the device's side.
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay{0};
};

class HostCallRunner;

// Public is what a user needs to run calls: create, start, invoke and
// invoke_into, the write jitter, and the state that says what the session is
// and holds attached. The steps a call is made of (staging, the phases, the
// collecting) and the start-up's parts belong to the driver's HostCallRunner:
// on their own they can run a call on the wrong path or leave half of one
// behind, reporting success.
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
  void clear_write_jitter();

  // --- Calls -----------------------------------------------------------------
  // Runs the named call: streamed when its slices share page bytes, prepared otherwise.
  [[nodiscard]] Result<std::vector<std::uint8_t>> invoke(std::string_view name, std::span<const std::uint8_t> input);
  // Runs the named call as invoke does, writing its output image into `output`,
  // which must be exactly as long as the call's outputs reach (Invalid "{name}
  // output image is {n} bytes, not {m}" before anything moves otherwise), and
  // must share no byte with `input` (Invalid "{name} input and output overlap"
  // before anything moves: a streamed call writes output before it has read all
  // of its input, and both paths refuse it alike). On either path the call
  // allocates nothing (when its output slices come in file-offset order) and
  // zeroes only the output bytes no output slice covers; a streamed call
  // captures its output batches straight into `output` and leaves no streamed
  // output behind. After a failure `output` holds what was captured so far.
  [[nodiscard]] Result<> invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output);

  // --- State -----------------------------------------------------------------
  // Every page of attach_order is attached.
  bool attached() const;
  const package::HostExchange& protocol() const;
  std::span<const std::uint32_t> attached_pages() const;
  const std::optional<HostWriteJitter>& write_jitter() const;

 private:
  explicit HostSession(std::unique_ptr<HostCallRunner> runner);

  // On the heap, so that the public header names none of the engine's parts.
  std::unique_ptr<HostCallRunner> runner_;
};

}  // namespace zor::driver
