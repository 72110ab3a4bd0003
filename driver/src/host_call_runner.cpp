// Running a host call by name. A call whose slices lie apart is staged at once
// and its phases only hand the pages back and forth; a call whose slices share
// page bytes is streamed: before each even phase the host moves the next input
// batch in or, once every input is in, the next output batch out, then hands
// the pages to the device. Both end by collecting the output image; output
// batches the phases do not reach are left for collect. The runner's pages
// and claim are given back in its destructor.

#include "host_call_runner.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include "streaming_schedule.hpp"
#include "zor/base/try.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"
#include "zor/package/validate.hpp"

namespace zor::driver {

using log::Level;

Result<HostCallRunner> HostCallRunner::create(Device& device, package::HostExchange protocol) {
  auto pages = ZOR_TRY(SessionPages::allocate(device.platform(), protocol.pages));
  return HostCallRunner(device, std::move(protocol), std::move(pages));
}

HostCallRunner::HostCallRunner(Device& device, package::HostExchange protocol, SessionPages pages)
    : device_(&device), protocol_(std::move(protocol)), pages_(std::move(pages)) {
  streamed_calls_.reserve(protocol_.calls.size());
  for (const package::HostCall& call : protocol_.calls) streamed_calls_.push_back(host_call_reuses_storage(call));
}

HostCallRunner::HostCallRunner(HostCallRunner&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      pages_(std::move(other.pages_)),
      streamed_calls_(std::move(other.streamed_calls_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::exchange(other.write_jitter_, std::nullopt)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)),
      claim_(std::exchange(other.claim_, std::nullopt)),
      started_(std::exchange(other.started_, false)) {}

// The claim goes with the members, after the pages are detached here.
HostCallRunner::~HostCallRunner() {
  const std::size_t pages = attached_pages_.size();
  detach_recorded_pages();
  if (pages != 0) device_->report(steps::PagesDetached{pages});
}

void HostCallRunner::detach_recorded_pages() {
  // The pages share one arena: if any of them may still be reached by the
  // device, the whole arena stays mapped.
  while (!attached_pages_.empty()) {
    detach_or_keep_mapped(*device_, attached_pages_.back(), pages_.arena);
    attached_pages_.pop_back();
  }
}

namespace {

// A streamed call writes output batches (and zeroes uncovered output bytes)
// before later input batches are read, so an output sharing bytes with the
// input would overwrite input not yet copied. Both paths refuse it alike, so a
// caller never depends on which path a call takes.
bool spans_overlap(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (input.empty() || output.empty()) return false;
  const auto in_begin = reinterpret_cast<std::uintptr_t>(input.data());
  const auto out_begin = reinterpret_cast<std::uintptr_t>(output.data());
  return in_begin < out_begin + output.size() && out_begin < in_begin + input.size();
}

}  // namespace

const package::HostCall* HostCallRunner::find_call(std::string_view name) const {
  for (const package::HostCall& call : protocol_.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> HostCallRunner::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  if (const package::HostCall* call = find_call(name); call != nullptr && streams(*call)) {
    auto streamed = ZOR_TRY(invoke_streaming_deferred(name, input));
    auto output = ZOR_TRY(collect(streamed));
    // The streamed path has no log event of its own for the end of the call.
    device_->report(steps::CallCompleted{streamed.name, output.size()});
    return output;
  }
  auto prepared = ZOR_TRY(prepare(name, input));
  return drive(std::move(prepared));
}

Result<> HostCallRunner::invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  const package::HostCall* call = find_call(name);
  if (call == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  const std::size_t length = ZOR_TRY(host_image_length(call->outputs, "output"));
  if (length != output.size()) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("{} output image is {} bytes, not {}", call->name, length, output.size())));
  }
  if (spans_overlap(input, output)) {
    return tl::unexpected(DriverError::invalid(fmt::format("{} input and output overlap", call->name)));
  }
  if (streams(*call)) {
    ZOR_TRY(stream_into(*call, input, output));
    device_->report(steps::CallCompleted{call->name, output.size()});
    return {};
  }
  ZOR_TRY(stage(*call, input));
  ZOR_TRY(drive_handshake(*call));
  ZOR_TRY(copy_output_into(pages_, *call, output));
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange call completed", {"call", call->name},
            {"output_bytes", std::uint64_t{output.size()}});
  device_->report(steps::CallCompleted{call->name, output.size()});
  return {};
}

Result<package::HostCall> HostCallRunner::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  const package::HostCall* found = find_call(name);
  if (found == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  ZOR_TRY(stage(*found, input));
  return *found;
}

Result<> HostCallRunner::stage(const package::HostCall& call, std::span<const std::uint8_t> input) {
  // Output left over from a streamed call belongs to that call, not to this one.
  streamed_output_.reset();
  // An output image that cannot be built must be refused before the device runs
  // the call, as the streaming path does, not after.
  ZOR_TRY(host_image_length(call.outputs, "output"));
  ZOR_TRY(copy_input(pages_, call, input));
  ZOR_TRY(poison_output(pages_, call));
  return write_command(call);
}

Result<std::vector<std::uint8_t>> HostCallRunner::drive(package::HostCall call) {
  ZOR_TRY(drive_handshake(call));
  auto output = ZOR_TRY(collect(call));
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange call completed", {"call", call.name},
            {"output_bytes", std::uint64_t{output.size()}});
  device_->report(steps::CallCompleted{call.name, output.size()});
  return output;
}

Result<> HostCallRunner::drive_handshake(const package::HostCall& call) {
  ZOR_EVENT(Level::Info, "zor_driver", "invoking host exchange call", {"call", call.name},
            {"command", std::uint64_t{call.command}}, {"phases", std::uint64_t{call.phases}});
  device_->report(steps::CallBegun{call.name, call.command, call.phases, false});
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    device_->report(steps::PhaseBegun{call.name, phase});
    ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::IdleBeforeHandOver));
    ZOR_TRY(hand_over_phase(call, phase));
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostCallRunner::collect(const package::HostCall& call) {
  if (!streamed_output_) return copy_output(pages_, call);
  StreamedOutput output = std::move(*std::exchange(streamed_output_, std::nullopt));
  for (std::size_t i = output.captured; i < call.outputs.size(); ++i) {
    ZOR_TRY(capture_output_slice(pages_, call.outputs[i], output));
  }
  return std::move(output.bytes);
}

Result<> HostCallRunner::write_command(const package::HostCall& call) {
  return write_command_word(pages_, protocol_.command_page, protocol_.command_offset, call.command);
}

Result<package::HostCall> HostCallRunner::invoke_streaming_deferred(std::string_view name,
                                                                    std::span<const std::uint8_t> input) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  const package::HostCall* found = find_call(name);
  if (found == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  package::HostCall call = *found;
  ZOR_TRY(check_streamed(call, input));

  auto image = ZOR_TRY(blank_output_image(call));
  streamed_output_ = StreamedOutput{std::move(image), 0};

  // A call that fails part-way must not leave its partial output behind, where a
  // later call's collect would return it as that call's own.
  if (auto ran = run_streamed_phases(call, input, streamed_output_->bytes, streamed_output_->captured); !ran) {
    streamed_output_.reset();
    return tl::unexpected(std::move(ran.error()));
  }
  return call;
}

Result<> HostCallRunner::check_streamed(const package::HostCall& call, std::span<const std::uint8_t> input) const {
  auto expected = ZOR_TRY(host_image_length(call.inputs, "input"));
  if (input.size() != expected) {
    return tl::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  // Batches that reach past their slice list would index past it; refuse them
  // before anything is moved.
  ZOR_TRY(package::validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
  ZOR_TRY(package::validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
  return {};
}

Result<> HostCallRunner::stream_into(const package::HostCall& call, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output) {
  // Output left over from a streamed call of invoke belongs to that call.
  streamed_output_.reset();
  ZOR_TRY(check_streamed(call, input));
  // Every covered byte is captured below, in slice order as collect does.
  zero_uncovered_output(call, output);
  std::size_t captured = 0;
  ZOR_TRY(run_streamed_phases(call, input, output, captured));
  for (std::size_t i = captured; i < call.outputs.size(); ++i) {
    ZOR_TRY(capture_output_slice_into(pages_, call.outputs[i], output));
  }
  return {};
}

Result<> HostCallRunner::run_streamed_phases(const package::HostCall& call, std::span<const std::uint8_t> input,
                                             std::span<std::uint8_t> image, std::size_t& captured) {
  ZOR_TRY(write_command(call));
  ZOR_EVENT(Level::Info, "zor_driver", "invoking streaming host exchange call", {"call", call.name},
            {"command", std::uint64_t{call.command}}, {"phases", std::uint64_t{call.phases}});
  device_->report(steps::CallBegun{call.name, call.command, call.phases, true});
  // Batches are worked out as the phases reach them: a call allocates nothing.
  const std::size_t input_batches = host_batch_count(call.input_batch_ends, call.inputs.size());
  const std::size_t output_batches = host_batch_count(call.output_batch_ends, call.outputs.size());

  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    device_->report(steps::PhaseBegun{call.name, phase});
    ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::IdleBeforeHandOver));
    if (phase % 2 == 0) {
      const StreamingStep step = streaming_step(phase, input_batches, output_batches);
      if (step.kind == StreamingStep::Kind::Input) {
        const HostBatch batch = host_batch_at(call.input_batch_ends, step.batch);
        for (std::size_t i = batch.first; i < batch.last; ++i) {
          ZOR_TRY(copy_input_slice(pages_, call.inputs[i], input));
        }
      } else if (step.kind == StreamingStep::Kind::Output) {
        const HostBatch batch = host_batch_at(call.output_batch_ends, step.batch);
        for (std::size_t i = batch.first; i < batch.last; ++i) {
          ZOR_TRY(capture_output_slice_into(pages_, call.outputs[i], image));
          ++captured;
        }
      }
      // This phase's inputs are in the pages before the device is told to look.
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ZOR_TRY(hand_over_phase(call, phase));
  }
  return {};
}

Result<> HostCallRunner::hand_over_phase(const package::HostCall& call, std::uint32_t phase) {
  ZOR_TRY(acknowledge_device());
  device_->report(steps::PhaseHandedOver{call.name, phase});
  if (auto done = device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT, steps::WaitFor::PhaseHandBack);
      !done) {
    return tl::unexpected(DriverError::timeout(
        fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, done.error().to_string())));
  }
  device_->report(steps::PhaseHandedBack{call.name, phase});
  return {};
}

}  // namespace zor::driver
