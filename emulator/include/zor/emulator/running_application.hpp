#pragma once
// The loaded application's side of the host exchange, as it runs on the tiles
// once the secondary loader has started it.
//
// Start-up: while it waits for the host, the application holds the HSP
// acknowledge register non-zero; the host's mark 1 on the HSP mark register is
// answered at once by clearing both registers. The next 1 on the acknowledge
// register hands it the host pages, which it takes under their indexes and
// confirms by clearing the register after the response delay.
//
// Calls: the first hand-over of a call names it by the command word. A call
// whose slices lie apart reads all its inputs in its first phase and writes all
// its outputs in its last. A call whose slices share page bytes follows the
// streaming schedule: in phase 2k it reads input batch k, in phase
// 2(inputs + b) it writes output batch b (the host captured batch b - 1 just
// before), and its last phase writes the output batches the phases do not
// reach. Each phase ends, after the response delay, by clearing the register.
//
// A phase's outputs reach the pages only when the application hands that
// phase back: until then the output bytes hold what the host left there (the
// poison on the prepared path), so a host that reads early reads that.
//
// It decides from register state in step(), so it also runs on a device thread;
// the in-process host's stores are checked as well. What a call computes comes
// from a Program, into an output image the model reuses from call to call, as
// it reuses the input image: a call costs no fresh memory. Whether the host
// wrote the pages while the application owned them is told by one digest of
// each page when the application hands the register back, against one taken
// when it took them. Violations: a host write to the pages or the HSP registers
// while the application owns the pages, a page detached then, a command word
// that names no call, an acknowledgement before the start mark or before the
// pages are attached; a start mark, or a page attach, with no write of 0x800 to
// the host interface register between it and the previous one (only where the
// device sees each store); pages handed over without a detach-all request after
// the start mark, a page attached that the description does not declare, at
// another size or at another place in the arena than the description's layout
// gives; output bytes not poisoned when a prepared call is handed over; a write
// to the HSP mark register during a call, or of anything but a start mark
// between calls; a start mark while no application runs (the device was reset
// and nothing was loaded since). A write to the HSP registers is seen at the store in-process;
// a device thread, which sees no store, finds it at the hand-back, where the
// registers no longer hold what they held at the take.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zor/emulator/bounded_history.hpp"
#include "zor/emulator/emulated_device.hpp"
#include "zor/emulator/history_limits.hpp"
#include "zor/emulator/peripheral.hpp"
#include "zor/package/host_exchange.hpp"
#include "zor/program_description/program.hpp"

namespace zor::emulator {

class RunningApplication final : public Peripheral {
 public:
  explicit RunningApplication(EmulatedDevice& device) : device_(device) {}

  void host_stored(EmulatedDevice& device, std::uint32_t offset, std::uint32_t value) override;
  void step(EmulatedDevice& device) override;
  void buffer_attached(EmulatedDevice& device, std::uint32_t index) override;
  void buffer_detached(EmulatedDevice& device, std::uint32_t index) override;
  void detach_all_requested(EmulatedDevice& device) override;
  void device_reset(EmulatedDevice& device) override;
  void buffer_unmapped(EmulatedDevice& device, std::uint32_t index) override;

  // The application's host-exchange description, as its package gives it. Without
  // one, the application takes it, and its program, from the program description
  // on its tiles when it starts; with none there it answers every hand-over and
  // computes nothing.
  void configure(package::HostExchange exchange);
  // What its calls compute (default: IdleProgram).
  void set_program(std::unique_ptr<Program> program);
  void set_function(FunctionProgram::Function function);
  void set_function(InPlaceFunctionProgram::Function function);
  // From a hand-over to the register's clearing (default 200 microseconds).
  void set_response_delay(std::chrono::nanoseconds delay);
  // Strict timing: a start mark is taken START_MARK_DELAY after the
  // application first sees it, not at once; a detach-all or an attach before
  // then is a violation (the host went on before its new session began), after
  // which the application takes the mark at once, so that one fault makes one
  // violation.
  void set_strict_timing(bool strict);
  static constexpr std::chrono::microseconds START_MARK_DELAY{1000};
  // Phase number `phase` (the phases of all calls counted from 0) is answered after `delay` instead.
  void delay_phase(std::size_t phase, std::chrono::nanoseconds delay);

  // A call the application ran: its input image as it read it and the output
  // image its program gave (empty when the program gave none). Only the latest
  // call keeps its images; the next call reuses their memory, so earlier
  // records hold them empty. The latest calls are kept, up to the record limit.
  struct Call {
    std::string name;
    bool streamed = false;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    std::uint32_t phases_run = 0;
  };
  std::vector<Call> calls() const;
  // Calls run but no longer kept.
  std::size_t calls_dropped() const;
  // How many calls calls() keeps (default HistoryLimits::records).
  void set_record_limit(std::size_t limit);
  // The pages taken at the start-up handshake, by index.
  std::vector<std::uint32_t> taken_pages() const;
  // Phases handed over, over all calls.
  std::size_t phases() const;

 private:
  enum class State { Holding, AwaitStartMark, AwaitPages, Ready };

  struct Active {
    std::size_t call = 0;  // index into exchange_.calls
    bool streamed = false;
    std::uint32_t phase = 0;
    std::size_t input_batches_read = 0;
    bool computed = false;
    std::size_t output_batches_written = 0;
  };

  void reset();
  // Strict timing: a request of the host's session (`request`) came while a
  // start mark was pending. Reports it and takes the mark now.
  void overtaken_start_mark(EmulatedDevice& device, std::string_view request);
  // In the reset stage nothing runs that could take a start mark: a host that
  // posts one is told so, once per mark.
  void check_mark_without_application(EmulatedDevice& device);
  void adopt(package::HostExchange exchange);
  void describe_from_tiles(EmulatedDevice& device);
  void answer_start_mark(EmulatedDevice& device);
  void take_pages(EmulatedDevice& device);
  void run_phase(EmulatedDevice& device);
  bool begin_call(EmulatedDevice& device);
  void read_inputs(EmulatedDevice& device, std::size_t first, std::size_t last);
  // Output slices [first, last) of the active call go out when the phase is handed back.
  void write_outputs(std::size_t first, std::size_t last);
  // Writes the output slices queued for this hand-back into the pages.
  void hand_back_outputs(EmulatedDevice& device);
  // Each output slice of a prepared call must hold the host's poison when the
  // application first takes the call (but where the command word lies).
  void check_poisoned_outputs(EmulatedDevice& device, const package::HostCall& call);
  // The host pages handed over at the start-up: declared, after a detach-all,
  // each at its size and at its place in one arena.
  void check_attached_pages(EmulatedDevice& device);
  void check_page_places(EmulatedDevice& device);
  void compute(EmulatedDevice& device);
  void read_batch(EmulatedDevice& device, std::size_t batch);
  void write_batches_up_to(EmulatedDevice& device, std::size_t end);
  // The `size` page bytes at `offset`, or nothing (and a note) when they miss the page.
  std::optional<std::span<std::uint8_t>> page_bytes(EmulatedDevice& device, std::uint32_t page, std::uint64_t offset,
                                                    std::uint64_t size);
  // Zeroes the input image's bytes that no input slice of the call fills.
  void clear_unfilled_input(const package::HostCall& call, bool streamed);
  // Takes a digest of each page, hands the register back after the delay, and
  // checks then that the host left the pages alone meanwhile; the device's
  // `activity` ends with the hand-back.
  void finish_after(EmulatedDevice& device, std::chrono::nanoseconds delay, State next, std::string activity);

  EmulatedDevice& device_;
  package::HostExchange exchange_;
  std::vector<bool> streamed_;  // per call: its slices share page bytes
  std::unique_ptr<Program> program_ = std::make_unique<IdleProgram>();
  std::chrono::nanoseconds response_delay_{std::chrono::microseconds(200)};
  std::map<std::size_t, std::chrono::nanoseconds> phase_delays_;

  bool configured_ = false;      // configure() was called: the description is the caller's
  bool described_ = false;       // the host-exchange description is known
  bool program_chosen_ = false;  // set_program() was called: tiles do not replace it
  State state_ = State::Holding;
  bool busy_ = false;  // the application owns the pages until its scheduled hand-back
  std::uint64_t generation_ = 0;
  std::map<std::uint32_t, std::span<std::uint8_t>> taken_;
  std::optional<Active> active_;
  // The active call, when there is one, is the latest.
  BoundedHistory<Call> calls_{HistoryLimits{}.records, Keep::Latest};
  // The latest call's images, kept between calls so that their memory is reused.
  std::vector<std::uint8_t> input_image_;
  std::vector<std::uint8_t> output_image_;
  bool output_given_ = false;  // the latest call's program gave an output image
  // The pages' digests while the application owns them, by page.
  struct PageDigest {
    std::uint32_t index;
    std::size_t size;
    std::uint64_t digest;
  };
  std::vector<PageDigest> owned_digests_;
  // Output slice ranges of call `pending_call_` to write at the next hand-back.
  std::size_t pending_call_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> pending_outputs_;
  // Start-up order: a write of 0x800 to the host interface register not yet
  // followed by the start mark or an attach it stood for; the start mark
  // reached the model as a store (so every store does); a detach-all request
  // since the start mark.
  bool host_interface_written_ = false;
  bool start_mark_stored_ = false;
  bool stores_seen_ = false;
  bool detached_all_ = false;
  // The HSP mark and acknowledge registers when the application took the pages,
  // and whether a host store to them was already seen since.
  std::array<std::uint32_t, 2> owned_registers_{};
  bool owned_registers_written_ = false;
  // At a hand-back: the HSP registers still hold what they held at the take.
  void check_owned_registers(EmulatedDevice& device) const;
  std::size_t phases_ = 0;
  // The HSP mark register held a mark in the reset stage, already reported.
  bool mark_without_application_ = false;
  // Strict timing; a start mark seen and not yet taken, under its number.
  bool strict_ = false;
  bool start_mark_pending_ = false;
  std::uint64_t start_marks_seen_ = 0;
};

}  // namespace zor::emulator
