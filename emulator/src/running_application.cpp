// The running application's side of the host exchange: the start-up handshake,
// then per hand-over one phase of a call, each ended by clearing the HSP
// acknowledge register after the response delay.

#include "zor/emulator/running_application.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>
// Inlined: the digest is the model's hottest loop, and the library is then a
// build dependency only.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "zor/base/bytes.hpp"
#include "zor/emulator/device_map.hpp"
#include "zor/emulator/secondary_loader.hpp"
#include "zor/package/host_call_geometry.hpp"
#include "zor/program_description/program_description.hpp"

namespace zor::emulator {

namespace {

using registers::HOST_INTERFACE;
using registers::HSP_ACKNOWLEDGE;
using registers::HSP_MARK;

// What the host writes to the host interface register before its start mark
// and before each page it attaches.
constexpr std::uint32_t HOST_INTERFACE_ATTACH = 0x800;
// What the host writes over every output byte before a prepared call.
constexpr std::uint8_t OUTPUT_POISON = 0xA5;

// Larger images than this are beyond what the model keeps in memory.
constexpr std::uint64_t LARGEST_IMAGE = std::uint64_t{1} << 28;

struct Batch {
  std::size_t first;
  std::size_t last;
};

// The application's reading of a batch list: no ends means one slice per
// batch; ends past the list are cut back to it.
std::vector<Batch> batches_of(const std::vector<std::uint32_t>& ends, std::size_t slices) {
  std::vector<Batch> batches;
  if (ends.empty()) {
    for (std::size_t i = 0; i < slices; ++i) batches.push_back({i, i + 1});
    return batches;
  }
  std::size_t first = 0;
  for (std::uint32_t end : ends) {
    const std::size_t last = std::clamp<std::size_t>(end, first, slices);
    batches.push_back({first, last});
    first = last;
  }
  return batches;
}

using bytes::fits;

}  // namespace

void RunningApplication::configure(package::HostExchange exchange) {
  std::lock_guard lock(device_.mutex());
  configured_ = true;
  described_ = true;
  adopt(std::move(exchange));
}

void RunningApplication::adopt(package::HostExchange exchange) {
  exchange_ = std::move(exchange);
  streamed_.clear();
  for (const package::HostCall& call : exchange_.calls) streamed_.push_back(package::host_call_shares_page_bytes(call));
}

void RunningApplication::describe_from_tiles(EmulatedDevice& device) {
  using transport_format::IMAGE_ADDRESS;
  for (std::uint32_t tile : device.written_tiles()) {
    if (!starts_description(device.tile_bytes(tile, IMAGE_ADDRESS, DESCRIPTION_MAGIC_BYTES))) continue;
    auto description = decode(device.tile_bytes(tile, IMAGE_ADDRESS, EmulatedDevice::TILE_MEMORY_END - IMAGE_ADDRESS));
    if (!description) {
      device.note(fmt::format("tile {} carries a malformed program description", tile));
      continue;
    }
    device.note(
        fmt::format("application described by tile {}: {} host calls", tile, description->exchange.calls.size()));
    adopt(std::move(description->exchange));
    if (!program_chosen_) program_ = std::make_unique<DescribedProgram>(std::move(description->rules));
    described_ = true;
    return;
  }
  device.note("no program description on the tiles: calls run but compute nothing");
}

void RunningApplication::set_program(std::unique_ptr<Program> program) {
  std::lock_guard lock(device_.mutex());
  program_chosen_ = true;
  program_ = program ? std::move(program) : std::make_unique<IdleProgram>();
}

void RunningApplication::set_function(FunctionProgram::Function function) {
  set_program(std::make_unique<FunctionProgram>(std::move(function)));
}

void RunningApplication::set_function(InPlaceFunctionProgram::Function function) {
  set_program(std::make_unique<InPlaceFunctionProgram>(std::move(function)));
}

void RunningApplication::set_response_delay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(device_.mutex());
  response_delay_ = delay;
}

void RunningApplication::delay_phase(std::size_t phase, std::chrono::nanoseconds delay) {
  std::lock_guard lock(device_.mutex());
  phase_delays_[phase] = delay;
}

std::vector<RunningApplication::Call> RunningApplication::calls() const {
  std::lock_guard lock(device_.mutex());
  std::vector<Call> calls = calls_.to_vector();
  if (!calls.empty()) {
    calls.back().input = input_image_;
    if (output_given_) calls.back().output = output_image_;
  }
  return calls;
}

std::size_t RunningApplication::calls_dropped() const {
  std::lock_guard lock(device_.mutex());
  return calls_.dropped();
}

void RunningApplication::set_record_limit(std::size_t limit) {
  std::lock_guard lock(device_.mutex());
  calls_.set_limit(limit);
}

std::vector<std::uint32_t> RunningApplication::taken_pages() const {
  std::lock_guard lock(device_.mutex());
  std::vector<std::uint32_t> indexes;
  for (const auto& [index, memory] : taken_) indexes.push_back(index);
  return indexes;
}

std::size_t RunningApplication::phases() const {
  std::lock_guard lock(device_.mutex());
  return phases_;
}

void RunningApplication::reset() {
  ++generation_;
  start_mark_pending_ = false;
  if (!configured_) described_ = false;
  state_ = State::Holding;
  busy_ = false;
  taken_.clear();
  active_.reset();
  pending_outputs_.clear();
  host_interface_written_ = false;
  start_mark_stored_ = false;
  stores_seen_ = false;
  detached_all_ = false;
}

void RunningApplication::set_strict_timing(bool strict) {
  std::lock_guard lock(device_.mutex());
  strict_ = strict;
}

void RunningApplication::overtaken_start_mark(EmulatedDevice& device, std::string_view request) {
  device.violation(
      fmt::format("{} before the application took the start mark on HSP mark register {:#x}: the host's wait on HSP "
                  "acknowledge register {:#x} was met by the 0 the previous session left",
                  request, HSP_MARK, HSP_ACKNOWLEDGE));
  start_mark_pending_ = false;
  answer_start_mark(device);
}

void RunningApplication::device_reset(EmulatedDevice& /*device*/) {
  reset();
  // What the last load's tiles described went with them; what a test set stays.
  if (!program_chosen_) program_ = std::make_unique<IdleProgram>();
  mark_without_application_ = false;
}

void RunningApplication::buffer_unmapped(EmulatedDevice& /*device*/, std::uint32_t index) {
  // Nothing of a phase reads or writes the page again: no digest, no output.
  // (The hand-back's digest finds the page's memory gone and skips it.)
  if (auto taken = taken_.find(index); taken != taken_.end()) taken->second = {};
}

void RunningApplication::check_mark_without_application(EmulatedDevice& device) {
  // A session's start mark is 1; other values (a mark a device held from an
  // earlier run, a recorded register write) start nothing.
  const bool start_mark = (device.reg(HSP_MARK) & registers::HSP_MARK_MASK) == 1;
  if (start_mark && !mark_without_application_) device.violation("start mark with no application running");
  mark_without_application_ = start_mark;
}

void RunningApplication::host_stored(EmulatedDevice& device, std::uint32_t offset, std::uint32_t value) {
  if (device.stage() == EmulatedDevice::Stage::Reset && offset == HSP_MARK && (value & registers::HSP_MARK_MASK) == 1) {
    device.violation("start mark with no application running");
  }
  if (device.stage() != EmulatedDevice::Stage::ApplicationRunning) return;
  if (offset == HOST_INTERFACE) {
    // The value is what the load left there too: only the write itself, in its
    // place, stands for the next start mark or attach.
    host_interface_written_ = value == HOST_INTERFACE_ATTACH;
    return;
  }
  if (offset != HSP_ACKNOWLEDGE && offset != HSP_MARK) return;
  if (busy_) {
    device.violation(fmt::format("host wrote {:#x} to {:#x} while the application owned the pages", value, offset));
    owned_registers_written_ = true;
    return;
  }
  if (offset == HSP_MARK) {
    const bool start_mark = (value & registers::HSP_MARK_MASK) == 1;
    if (active_) {
      device.violation(
          fmt::format("host wrote {:#x} to HSP mark register {:#x} during call {}, expected no mark "
                      "before its last phase is handed back",
                      value, HSP_MARK, exchange_.calls[active_->call].name));
    } else if (state_ != State::Holding && !start_mark) {
      device.violation(
          fmt::format("host wrote {:#x} to HSP mark register {:#x} during the {}, expected only a start mark (1)",
                      value, HSP_MARK, state_ == State::Ready ? "session" : "start-up handshake"));
    }
    if (start_mark) {
      if (!host_interface_written_) {
        device.violation(
            fmt::format("start mark posted to HSP mark register {:#x} without a write of {:#x} to host "
                        "interface register {:#x} before it",
                        HSP_MARK, HOST_INTERFACE_ATTACH, HOST_INTERFACE));
      }
      host_interface_written_ = false;
      start_mark_stored_ = true;
    }
  }
  const bool before_start = state_ == State::Holding || state_ == State::AwaitStartMark;
  if (offset == HSP_ACKNOWLEDGE && (value & registers::HSP_MARK_MASK) == 1 && before_start) {
    device.violation("acknowledgement before the start mark");
  }
}

void RunningApplication::step(EmulatedDevice& device) {
  if (device.stage() != EmulatedDevice::Stage::ApplicationRunning) {
    if (state_ != State::Holding || busy_ || !taken_.empty()) reset();
    // In-process the store itself is judged (host_stored); a register the
    // device or a test set is no host's mark.
    if (device.stage() == EmulatedDevice::Stage::Reset && device.stores_unseen()) {
      check_mark_without_application(device);
    }
    return;
  }
  if (busy_) return;
  if (state_ == State::Holding) {
    if (!described_) describe_from_tiles(device);
    // Until the host's start mark the application holds the register, so the
    // host's wait after its mark sees the application's answer, not a stale 0.
    device.set_reg(HSP_ACKNOWLEDGE, 1);
    state_ = State::AwaitStartMark;
  }
  if ((device.reg(HSP_MARK) & registers::HSP_MARK_MASK) == 1) {
    if (!strict_) return answer_start_mark(device);
    if (start_mark_pending_) return;
    // The application sees the mark at its next synchronisation point, not at once.
    start_mark_pending_ = true;
    device.schedule(START_MARK_DELAY, [this, &device, seen = ++start_marks_seen_] {
      if (!start_mark_pending_ || seen != start_marks_seen_) return;
      start_mark_pending_ = false;
      if ((device.reg(HSP_MARK) & registers::HSP_MARK_MASK) == 1) answer_start_mark(device);
    });
    return;
  }
  if ((device.reg(HSP_ACKNOWLEDGE) & registers::HSP_MARK_MASK) != 1) return;
  if (state_ == State::AwaitPages) return take_pages(device);
  if (state_ == State::Ready) return run_phase(device);
}

void RunningApplication::answer_start_mark(EmulatedDevice& device) {
  if (active_)
    device.note(fmt::format("start mark during call {}; the call is abandoned", exchange_.calls[active_->call].name));
  taken_.clear();
  active_.reset();
  pending_outputs_.clear();
  stores_seen_ = std::exchange(start_mark_stored_, false);
  detached_all_ = false;
  // The mark is consumed, so a later 1 is a new start-up, whatever came before.
  device.set_reg(HSP_MARK, 0);
  device.set_reg(HSP_ACKNOWLEDGE, 0);
  state_ = State::AwaitPages;
}

void RunningApplication::buffer_attached(EmulatedDevice& device, std::uint32_t index) {
  if (device.stage() != EmulatedDevice::Stage::ApplicationRunning) return;
  if (start_mark_pending_) overtaken_start_mark(device, fmt::format("host page {} attached", index));
  // The application takes its pages once, at the start-up handshake: a page
  // attached later is one it never takes (a session's end detaches its pages,
  // and the next session's start mark comes before its attaches).
  if (state_ == State::Ready || busy_) {
    const char* when = state_ != State::Ready ? "while the application takes the pages"
                       : active_ || busy_     ? "during a call"
                                              : "between calls";
    device.violation(fmt::format(
        "host page {} attached {}, expected attaches only between a start mark and the pages' hand-over", index, when));
    return;
  }
  if (state_ != State::AwaitPages) return;
  // Behind a node the stores are plain memory writes the model never sees.
  if (stores_seen_ && !host_interface_written_) {
    device.violation(
        fmt::format("host page {} attached without a write of {:#x} to host interface register {:#x} "
                    "before it",
                    index, HOST_INTERFACE_ATTACH, HOST_INTERFACE));
  }
  host_interface_written_ = false;
}

void RunningApplication::detach_all_requested(EmulatedDevice& device) {
  if (device.stage() != EmulatedDevice::Stage::ApplicationRunning) return;
  if (start_mark_pending_) overtaken_start_mark(device, "detach-all request");
  if (state_ == State::AwaitPages) detached_all_ = true;
}

void RunningApplication::buffer_detached(EmulatedDevice& device, std::uint32_t index) {
  if (device.stage() != EmulatedDevice::Stage::ApplicationRunning || !busy_) return;
  auto taken = taken_.find(index);
  if (taken == taken_.end()) return;
  // Between the host's hand-over and the application's hand-back the pages are
  // the application's: the host may not take them away, whatever its reason.
  device.violation(fmt::format("host page {} detached while the application owned it", index));
  // Its memory may be unmapped next: the hand-back writes nothing there.
  taken->second = {};
}

void RunningApplication::take_pages(EmulatedDevice& device) {
  check_attached_pages(device);
  for (std::uint32_t index : exchange_.attach_order) {
    if (!device.buffer_attached(index)) {
      device.violation(fmt::format("acknowledgement before host page {} was attached", index));
      continue;
    }
    const std::span<std::uint8_t> memory = device.host_buffer(index);
    // The host lays a repeated index out from its last entry.
    std::optional<std::uint64_t> expected;
    for (const package::HostPage& page : exchange_.pages) {
      if (page.index == index) expected = page.size;
    }
    if (expected && memory.size() != *expected) {
      device.violation(
          fmt::format("host page {} attached with {} bytes, expected {}", index, memory.size(), *expected));
    }
    taken_[index] = memory;
  }
  check_page_places(device);
  device.activity_began("take the pages");
  finish_after(device, response_delay_, State::Ready, "take the pages");
}

void RunningApplication::check_attached_pages(EmulatedDevice& device) {
  // Whatever was attached before the start mark (another session's pages, a
  // transport buffer) is gone only after a detach-all.
  if (!detached_all_) {
    device.violation("host pages handed over without a detach-all request between the start mark and their attaches");
  }
  if (!described_) return;
  for (std::uint32_t index : device.attached_indexes()) {
    if (std::find(exchange_.attach_order.begin(), exchange_.attach_order.end(), index) !=
        exchange_.attach_order.end()) {
      continue;
    }
    const bool listed = std::any_of(exchange_.pages.begin(), exchange_.pages.end(),
                                    [&](const package::HostPage& page) { return page.index == index; });
    device.violation(fmt::format("host page {} attached, which the application's host exchange {}", index,
                                 listed ? "lists but does not attach" : "does not declare"));
  }
}

void RunningApplication::check_page_places(EmulatedDevice& device) {
  // The host lays its pages out in one arena, in the order the description
  // lists them, each at the next multiple of its page size; a repeated index
  // takes the later place. The device never learns where the arena itself
  // lies, so it checks each page's place relative to the others: every page
  // implies an arena start (its address less its offset), the start most pages
  // agree on is the arena's (the earliest in attach order on a tie), and a page
  // that implies another lies in the wrong place.
  const std::uint64_t alignment = device.host_page_size();
  if (alignment == 0) return;
  std::map<std::uint32_t, std::uint64_t> offsets;
  std::uint64_t end = 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  for (const package::HostPage& page : exchange_.pages) {
    // Beyond 64 bits no host could lay the pages out; there is nothing to compare.
    if (end > MAX - (alignment - 1)) return;
    const std::uint64_t offset = (end + alignment - 1) / alignment * alignment;
    if (page.size > MAX - offset) return;
    offsets.insert_or_assign(page.index, offset);
    end = offset + page.size;
  }
  struct Place {
    std::uint32_t index;
    std::uint64_t address;
    std::uint64_t offset;
    std::uint64_t arena;  // the arena start it implies; wraps like the addresses do
  };
  std::vector<Place> places;
  for (std::uint32_t index : exchange_.attach_order) {
    const auto offset = offsets.find(index);
    const auto taken = taken_.find(index);
    if (offset == offsets.end() || taken == taken_.end() || taken->second.empty()) continue;
    if (std::any_of(places.begin(), places.end(), [&](const Place& place) { return place.index == index; })) continue;
    const auto address = reinterpret_cast<std::uint64_t>(taken->second.data());
    places.push_back({index, address, offset->second, address - offset->second});
  }
  const Place* reference = nullptr;
  std::size_t agreeing = 0;
  for (const Place& candidate : places) {
    const auto count = static_cast<std::size_t>(std::count_if(
        places.begin(), places.end(), [&](const Place& place) { return place.arena == candidate.arena; }));
    if (count > agreeing) {
      reference = &candidate;
      agreeing = count;
    }
  }
  for (const Place& place : places) {
    if (place.arena == reference->arena) continue;
    device.violation(
        fmt::format("host page {} attached at {:#x}, expected {:#x}: {:#x} bytes into the arena whose "
                    "host page {} lies at {:#x}",
                    place.index, place.address, reference->arena + place.offset, place.offset, reference->index,
                    reference->address));
  }
}

void RunningApplication::run_phase(EmulatedDevice& device) {
  const std::size_t handed_over = phases_;
  const auto special = phase_delays_.find(phases_++);
  const auto delay = special == phase_delays_.end() ? response_delay_ : special->second;
  // The phases of all calls count from 0 on both sides.
  const std::string hand_over = fmt::format("phase hand-over {}", handed_over);
  for (auto& [index, memory] : taken_) {
    const std::span<std::uint8_t> now = device.host_buffer(index);
    if (now.data() != memory.data() || now.size() != memory.size()) {
      device.violation(fmt::format("host page {} detached while the application runs", index));
      memory = now;
    }
  }
  // Without a description the application answers each phase and computes nothing.
  if (!active_ && (!described_ || !begin_call(device))) {
    const std::string activity = fmt::format("hand-over {}", handed_over);
    device.activity_began(activity, hand_over);
    return finish_after(device, delay, State::Ready, activity);
  }

  Active& active = *active_;
  const package::HostCall& call = exchange_.calls[active.call];
  const std::uint32_t phase = active.phase;
  const std::string activity = fmt::format("{} phase {}", call.name, phase);
  device.activity_began(activity, hand_over);
  const bool last = phase + 1 >= call.phases;
  pending_call_ = active.call;
  if (!active.streamed && phase == 0) check_poisoned_outputs(device, call);
  if (active.streamed) {
    const std::size_t input_batches = batches_of(call.input_batch_ends, call.inputs.size()).size();
    const std::size_t output_batches = batches_of(call.output_batch_ends, call.outputs.size()).size();
    if (phase % 2 == 0) {
      const std::size_t k = phase / 2;
      if (k < input_batches) {
        read_batch(device, k);
      } else if (k - input_batches < output_batches) {
        // Output batch b goes out in phase 2(inputs + b): the host has just
        // captured batch b - 1 from bytes this one may reuse.
        write_batches_up_to(device, k - input_batches + 1);
      }
    }
    // Output batches the phases do not reach are collected after the last one.
    if (last) write_batches_up_to(device, output_batches);
  } else {
    if (phase == 0) read_inputs(device, 0, call.inputs.size());
    if (last) {
      compute(device);
      write_outputs(0, call.outputs.size());
    }
  }
  if (!calls_.empty()) ++calls_.back().phases_run;
  ++active.phase;
  if (last) active_.reset();
  finish_after(device, delay, State::Ready, activity);
}

bool RunningApplication::begin_call(EmulatedDevice& device) {
  const auto word = page_bytes(device, exchange_.command_page, exchange_.command_offset, 4);
  if (!word) {
    device.violation("hand-over without a readable command word");
    return false;
  }
  const std::uint32_t command = bytes::load_le<std::uint32_t>(*word, 0);
  const auto found = std::find_if(exchange_.calls.begin(), exchange_.calls.end(),
                                  [&](const package::HostCall& call) { return call.command == command; });
  if (found == exchange_.calls.end()) {
    device.violation(fmt::format("command word {} names no call", command));
    return false;
  }
  if (found->phases == 0) {
    device.violation(fmt::format("hand-over for call {}, which has no phases", found->name));
    return false;
  }
  const auto index = static_cast<std::size_t>(found - exchange_.calls.begin());
  Active active;
  active.call = index;
  active.streamed = streamed_[index];
  const auto length = package::host_image_length(found->inputs);
  if (length && *length <= LARGEST_IMAGE) {
    input_image_.resize(*length);
    clear_unfilled_input(*found, active.streamed);
  } else {
    input_image_.clear();
    device.note(fmt::format("input image of call {} not modelled", found->name));
  }
  output_given_ = false;
  Call record;
  record.name = found->name;
  record.streamed = active.streamed;
  calls_.push_back(std::move(record));
  active_ = active;
  return true;
}

void RunningApplication::clear_unfilled_input(const package::HostCall& call, bool streamed) {
  auto by_offset = [](const package::HostSlice& a, const package::HostSlice& b) {
    return a.file_offset < b.file_offset;
  };
  // A streamed call may compute before every batch has arrived, and then sees
  // zeros where the missing ones go; so do slices out of image order.
  if (streamed || !std::is_sorted(call.inputs.begin(), call.inputs.end(), by_offset)) {
    std::fill(input_image_.begin(), input_image_.end(), std::uint8_t{0});
    return;
  }
  // Every slice is read in the first phase: only the gaps between them keep
  // what the previous call left.
  std::uint64_t filled_to = 0;
  for (const package::HostSlice& slice : call.inputs) {
    if (slice.file_offset > filled_to) std::memset(input_image_.data() + filled_to, 0, slice.file_offset - filled_to);
    filled_to = std::max(filled_to, slice.file_offset + slice.size);
  }
}

void RunningApplication::read_batch(EmulatedDevice& device, std::size_t batch) {
  const package::HostCall& call = exchange_.calls[active_->call];
  const auto batches = batches_of(call.input_batch_ends, call.inputs.size());
  read_inputs(device, batches[batch].first, batches[batch].last);
  active_->input_batches_read = batch + 1;
}

void RunningApplication::read_inputs(EmulatedDevice& device, std::size_t first, std::size_t last) {
  const package::HostCall& call = exchange_.calls[active_->call];
  for (std::size_t i = first; i < last; ++i) {
    const package::HostSlice& slice = call.inputs[i];
    const auto bytes = page_bytes(device, slice.page, slice.page_offset, slice.size);
    if (!bytes || !fits(slice.file_offset, slice.size, input_image_.size())) continue;
    if (slice.size != 0) std::memcpy(input_image_.data() + slice.file_offset, bytes->data(), slice.size);
  }
}

void RunningApplication::compute(EmulatedDevice& device) {
  Active& active = *active_;
  if (active.computed) return;
  active.computed = true;
  const package::HostCall& call = exchange_.calls[active.call];
  const std::size_t input_batches = batches_of(call.input_batch_ends, call.inputs.size()).size();
  if (active.streamed && active.input_batches_read < input_batches) {
    device.note(fmt::format("call {} computed before all its input batches arrived", call.name));
  }
  const auto length = package::host_image_length(call.outputs);
  if (!length || *length > LARGEST_IMAGE) {
    device.note(fmt::format("output image of call {} not modelled", call.name));
    return;
  }
  // The previous call's bytes stay: the program writes the whole image.
  output_image_.resize(*length);
  const std::optional<std::size_t> given = program_->run(call, input_image_, output_image_);
  if (!given) return;
  if (*given != *length) {
    device.note(fmt::format("program gave {} output bytes for call {}, which has {}", *given, call.name, *length));
  }
  output_given_ = true;
}

void RunningApplication::write_batches_up_to(EmulatedDevice& device, std::size_t end) {
  Active& active = *active_;
  const package::HostCall& call = exchange_.calls[active.call];
  const auto batches = batches_of(call.output_batch_ends, call.outputs.size());
  compute(device);
  for (; active.output_batches_written < std::min(end, batches.size()); ++active.output_batches_written) {
    const Batch batch = batches[active.output_batches_written];
    write_outputs(batch.first, batch.last);
  }
}

void RunningApplication::write_outputs(std::size_t first, std::size_t last) {
  if (output_given_) pending_outputs_.emplace_back(first, last);
}

void RunningApplication::hand_back_outputs(EmulatedDevice& device) {
  if (pending_outputs_.empty()) return;
  const package::HostCall& call = exchange_.calls[pending_call_];
  for (const auto& [first, last] : pending_outputs_) {
    for (std::size_t i = first; i < last; ++i) {
      const package::HostSlice& slice = call.outputs[i];
      const auto bytes = page_bytes(device, slice.page, slice.page_offset, slice.size);
      if (!bytes || !fits(slice.file_offset, slice.size, output_image_.size())) continue;
      if (slice.size != 0) std::memcpy(bytes->data(), output_image_.data() + slice.file_offset, slice.size);
    }
  }
  pending_outputs_.clear();
}

void RunningApplication::check_poisoned_outputs(EmulatedDevice& device, const package::HostCall& call) {
  const std::uint64_t command_begin = exchange_.command_offset;
  const std::uint64_t command_end = command_begin + 4;
  for (std::size_t i = 0; i < call.outputs.size(); ++i) {
    const package::HostSlice& slice = call.outputs[i];
    const auto bytes = page_bytes(device, slice.page, slice.page_offset, slice.size);
    if (!bytes) continue;
    const auto not_poison = [](std::uint8_t byte) { return byte != OUTPUT_POISON; };
    for (auto at = std::find_if(bytes->begin(), bytes->end(), not_poison); at != bytes->end();
         at = std::find_if(at + 1, bytes->end(), not_poison)) {
      const std::uint64_t offset = slice.page_offset + static_cast<std::uint64_t>(at - bytes->begin());
      // The host writes the command word after the poison; it may lie in an output slice.
      if (slice.page == exchange_.command_page && offset >= command_begin && offset < command_end) continue;
      device.violation(
          fmt::format("output slice {} of call {} held {:#x} at byte {:#x} of host page {} when the "
                      "call was handed over, expected the poison {:#x}",
                      i, call.name, *at, offset, slice.page, OUTPUT_POISON));
      break;
    }
  }
}

std::optional<std::span<std::uint8_t>> RunningApplication::page_bytes(EmulatedDevice& device, std::uint32_t page,
                                                                      std::uint64_t offset, std::uint64_t size) {
  auto taken = taken_.find(page);
  if (taken == taken_.end() || !fits(offset, size, taken->second.size())) {
    device.note(fmt::format("{} bytes at {:#x} of host page {} are not in the pages taken", size, offset, page));
    return std::nullopt;
  }
  return taken->second.subspan(offset, size);
}

namespace {

std::uint64_t page_digest(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace

void RunningApplication::finish_after(EmulatedDevice& device, std::chrono::nanoseconds delay, State next,
                                      std::string activity) {
  busy_ = true;
  // A digest of each page, not a copy: a host write shows as a changed digest,
  // at the cost of reading the pages twice instead of copying and comparing
  // them. One hand-back is pending at a time, so the digests live in the model;
  // a hand-back of an earlier generation returns before it reads them.
  owned_digests_.clear();
  for (const auto& [index, memory] : taken_) owned_digests_.push_back({index, memory.size(), page_digest(memory)});
  owned_registers_ = {device.reg(HSP_MARK), device.reg(HSP_ACKNOWLEDGE)};
  owned_registers_written_ = false;
  device.schedule(delay, [this, &device, next, generation = generation_, activity = std::move(activity)] {
    if (generation != generation_) return device.activity_ended(activity);
    // A device thread sees no store, only what the registers hold at the hand-back.
    if (!owned_registers_written_) check_owned_registers(device);
    for (const auto& [index, size, digest] : owned_digests_) {
      const std::span<const std::uint8_t> now = device.host_buffer(index);
      if (now.size() == size && page_digest(now) != digest) {
        device.violation(fmt::format("host wrote host page {} while the application owned it", index));
      }
    }
    // The phase's results appear as the application hands the pages back, not before.
    hand_back_outputs(device);
    busy_ = false;
    state_ = next;
    // Ended before the hand-back, so that the host, which may see it at once, sees it after.
    device.activity_ended(activity);
    device.set_reg(HSP_ACKNOWLEDGE, 0);
  });
}

void RunningApplication::check_owned_registers(EmulatedDevice& device) const {
  const std::uint32_t offsets[] = {HSP_MARK, HSP_ACKNOWLEDGE};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint32_t now = device.reg(offsets[i]);
    if (now != owned_registers_[i]) {
      device.violation(fmt::format("{} {:#x} changed from {:#x} to {:#x} while the application owned the pages",
                                   registers::name(offsets[i]), offsets[i], owned_registers_[i], now));
    }
  }
}

}  // namespace zor::emulator
