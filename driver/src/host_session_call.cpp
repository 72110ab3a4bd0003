// Running a host call by name. A call whose slices lie apart is staged at once
// and its phases only hand the pages back and forth; a call whose slices share
// page bytes is streamed: before each even phase the host moves the next input
// batch in or, once every input is in, the next output batch out, then hands
// the pages to the device. Both end by collecting the output image; output
// batches the phases do not reach are left for collect.

#include <atomic>
#include <utility>

#include "zor/base/try.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/registers.hpp"
#include "zor/driver/streaming_schedule.hpp"
#include "zor/log/log.hpp"
#include "zor/package/validate.hpp"

namespace zor::driver {

using log::Level;

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  if (const package::HostCall* call = find_call(name); call != nullptr && streams(*call)) {
    auto streamed = ZOR_TRY(invoke_streaming_deferred(name, input));
    return collect(streamed);
  }
  auto prepared = ZOR_TRY(prepare(name, input));
  return drive(std::move(prepared));
}

Result<> HostSession::invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  const package::HostCall* call = find_call(name);
  if (call == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  const std::size_t length = ZOR_TRY(host_image_length(call->outputs, "output"));
  if (length != output.size()) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("{} output image is {} bytes, not {}", call->name, length, output.size())));
  }
  if (streams(*call)) return stream_into(*call, input, output);
  ZOR_TRY(stage(*call, input));
  ZOR_TRY(drive_handshake(*call));
  ZOR_TRY(copy_output_into(storage_, pages_, *call, output));
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange call completed", {"call", call->name},
            {"output_bytes", std::uint64_t{output.size()}});
  return {};
}

Result<package::HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  const package::HostCall* found = find_call(name);
  if (found == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  ZOR_TRY(stage(*found, input));
  return *found;
}

Result<> HostSession::stage(const package::HostCall& call, std::span<const std::uint8_t> input) {
  // Output left over from a streamed call belongs to that call, not to this one.
  streamed_output_.reset();
  // An output image that cannot be built must be refused before the device runs
  // the call, as the streaming path does, not after.
  ZOR_TRY(host_image_length(call.outputs, "output"));
  ZOR_TRY(copy_input(storage_, pages_, call, input));
  ZOR_TRY(poison_output(storage_, pages_, call));
  return write_command(call);
}

Result<std::vector<std::uint8_t>> HostSession::drive(package::HostCall call) {
  ZOR_TRY(drive_handshake(call));
  auto output = ZOR_TRY(collect(call));
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange call completed", {"call", call.name},
            {"output_bytes", std::uint64_t{output.size()}});
  return output;
}

Result<> HostSession::drive_handshake(const package::HostCall& call) {
  ZOR_EVENT(Level::Info, "zor_driver", "invoking host exchange call", {"call", call.name},
            {"command", std::uint64_t{call.command}}, {"phases", std::uint64_t{call.phases}});
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT));
    ZOR_TRY(hand_over_phase(call, phase));
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::collect(const package::HostCall& call) {
  if (!streamed_output_) return copy_output(storage_, pages_, call);
  StreamedOutput output = std::move(*std::exchange(streamed_output_, std::nullopt));
  for (std::size_t i = output.captured; i < call.outputs.size(); ++i) {
    ZOR_TRY(capture_output_slice(storage_, pages_, call.outputs[i], output));
  }
  return std::move(output.bytes);
}

Result<> HostSession::write_command(const package::HostCall& call) {
  return write_command_word(storage_, pages_, protocol_.command_page, protocol_.command_offset, call.command);
}

Result<package::HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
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

Result<> HostSession::check_streamed(const package::HostCall& call, std::span<const std::uint8_t> input) const {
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

Result<> HostSession::stream_into(const package::HostCall& call, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) {
  // Output left over from a streamed call of invoke belongs to that call.
  streamed_output_.reset();
  ZOR_TRY(check_streamed(call, input));
  // Every covered byte is captured below, in slice order as collect does.
  zero_uncovered_output(call, output);
  std::size_t captured = 0;
  ZOR_TRY(run_streamed_phases(call, input, output, captured));
  for (std::size_t i = captured; i < call.outputs.size(); ++i) {
    ZOR_TRY(capture_output_slice_into(storage_, pages_, call.outputs[i], output));
  }
  return {};
}

Result<> HostSession::run_streamed_phases(const package::HostCall& call, std::span<const std::uint8_t> input,
                                          std::span<std::uint8_t> image, std::size_t& captured) {
  ZOR_TRY(write_command(call));
  ZOR_EVENT(Level::Info, "zor_driver", "invoking streaming host exchange call", {"call", call.name},
            {"command", std::uint64_t{call.command}}, {"phases", std::uint64_t{call.phases}});
  // Batches are worked out as the phases reach them: a call allocates nothing.
  const std::size_t input_batches = host_batch_count(call.input_batch_ends, call.inputs.size());
  const std::size_t output_batches = host_batch_count(call.output_batch_ends, call.outputs.size());

  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT));
    if (phase % 2 == 0) {
      const StreamingStep step = streaming_step(phase, input_batches, output_batches);
      if (step.kind == StreamingStep::Kind::Input) {
        const HostBatch batch = host_batch_at(call.input_batch_ends, step.batch);
        for (std::size_t i = batch.first; i < batch.last; ++i) {
          ZOR_TRY(copy_input_slice(storage_, pages_, call.inputs[i], input));
        }
      } else if (step.kind == StreamingStep::Kind::Output) {
        const HostBatch batch = host_batch_at(call.output_batch_ends, step.batch);
        for (std::size_t i = batch.first; i < batch.last; ++i) {
          ZOR_TRY(capture_output_slice_into(storage_, pages_, call.outputs[i], image));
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

Result<> HostSession::hand_over_phase(const package::HostCall& call, std::uint32_t phase) {
  ZOR_TRY(acknowledge_device());
  if (auto done = device_->wait_mark(reg::hsp::ACKNOWLEDGE, 0, reg::hsp::MARK_TIMEOUT); !done) {
    return tl::unexpected(DriverError::timeout(
        fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, done.error().to_string())));
  }
  return {};
}

}  // namespace zor::driver
