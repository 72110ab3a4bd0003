// Running a host call by name. A call whose slices lie apart is staged at once
// and its phases only hand the pages back and forth; a call whose slices share
// page bytes is streamed. Both end by collecting the output image.

#include <cstring>
#include <utility>

#include "zor/driver/host_session.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

namespace {
// Limits one wait, not the call: four phases may spend up to about 40 seconds in the waits before
// hand-over alone.
constexpr std::chrono::seconds kPhaseTimeout{10};
}

// A streamed call leaves its bytes in streamed_output_ for collect to finish; a staged one goes
// through prepare and drive, which read the output from the pages at the end.
Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  // An unknown name is not refused here: it falls through to prepare, which returns the error.
  if (const package::HostCall* call = find_call(name); call != nullptr && streams(*call)) {
    auto streamed = invoke_streaming_deferred(name, input);
    if (!streamed) return tl::unexpected(std::move(streamed.error()));
    return collect(*streamed);
  }
  auto prepared = prepare(name, input);
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  return drive(std::move(*prepared));
}

// The name and the output length are checked before the pages or the device are touched, so a span
// of the wrong size costs no call.
Result<> HostSession::invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  const package::HostCall* call = find_call(name);
  if (call == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  auto length = host_image_length(call->outputs, "output");
  if (!length) return tl::unexpected(std::move(length.error()));
  if (*length != output.size()) {
    return tl::unexpected(
        DriverError::invalid(fmt::format("{} output image is {} bytes, not {}", call->name, *length, output.size())));
  }
  if (streams(*call)) {
    // The streamed image is built in a vector of its own, so a call that fails leaves the caller's
    // output untouched.
    auto image = invoke(name, input);
    if (!image) return tl::unexpected(std::move(image.error()));
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (!image->empty()) std::memcpy(output.data(), image->data(), image->size());
    return {};
  }
  if (auto staged = stage(*call, input); !staged) return staged;
  if (auto driven = drive_handshake(*call); !driven) return driven;
  // Copies from the pages straight into the caller's span. collect is not needed, as stage has
  // dropped any streamed output.
  if (auto copied = copy_output_into(storage_, pages_, *call, output); !copied) return copied;
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange call completed", {"call", call->name},
            {"output_bytes", std::uint64_t{output.size()}});
  return {};
}

Result<package::HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  const package::HostCall* found = find_call(name);
  if (found == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  if (auto staged = stage(*found, input); !staged) return tl::unexpected(std::move(staged.error()));
  // Returned by value, so drive works on its own copy of the call and not on a pointer into the
  // protocol.
  return *found;
}

Result<> HostSession::stage(const package::HostCall& call, std::span<const std::uint8_t> input) {
  // Output left over from a streamed call belongs to that call, not to this one.
  streamed_output_.reset();
  // An output image that cannot be built must be refused before the device runs
  // the call, as the streaming path does, not after.
  if (auto length = host_image_length(call.outputs, "output"); !length) return tl::unexpected(length.error());
  if (auto copied = copy_input(storage_, pages_, call, input); !copied) return copied;
  // Poisoning after the input copy relies on slices that lie apart; with shared bytes it could
  // overwrite input just written.
  if (auto poisoned = poison_output(storage_, pages_, call); !poisoned) return poisoned;
  // The command goes in last, so a refused input or output leaves no new command in the pages.
  return write_command(call);
}

// Expects a call that prepare has already staged; it writes neither input nor command itself.
Result<std::vector<std::uint8_t>> HostSession::drive(package::HostCall call) {
  if (auto driven = drive_handshake(call); !driven) return tl::unexpected(std::move(driven.error()));
  auto output = collect(call);
  if (!output) return output;
  ZOR_EVENT(Level::Info, "zor_driver", "host exchange call completed", {"call", call.name},
            {"output_bytes", std::uint64_t{output->size()}});
  return output;
}

Result<> HostSession::drive_handshake(const package::HostCall& call) {
  ZOR_EVENT(Level::Info, "zor_driver", "invoking host exchange call", {"call", call.name},
            {"command", std::uint64_t{call.command}}, {"phases", std::uint64_t{call.phases}});
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    // The acknowledge mark has to be back at 0 before each hand-over, or the new phase would
    // overlap an exchange that is still pending. A call with no phases skips the loop and succeeds
    // without a hand-over.
    if (auto idle = device_->wait_mark(reg::kHspAcknowledge, 0, kPhaseTimeout); !idle) return idle;
    if (auto handed = hand_over_phase(call, phase); !handed) return handed;
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::collect(const package::HostCall& call) {
  // Without streamed output the call was staged, and its whole output is still in the pages.
  if (!streamed_output_) return copy_output(storage_, pages_, call);
  // The member is emptied before the remaining slices are captured, so a failure below cannot
  // leave bytes for a later call to collect.
  StreamedOutput output = std::move(*std::exchange(streamed_output_, std::nullopt));
  // Resumes where the phases stopped: with 5 outputs and 3 captured, slices 3 and 4 are taken
  // here.
  for (std::size_t i = output.captured; i < call.outputs.size(); ++i) {
    if (auto captured = capture_output_slice(storage_, pages_, call.outputs[i], output); !captured) {
      return tl::unexpected(std::move(captured.error()));
    }
  }
  // bytes is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(output.bytes);
}

Result<> HostSession::write_command(const package::HostCall& call) {
  return write_command_word(storage_, pages_, protocol_.command_page, protocol_.command_offset, call.command);
}

}  // namespace zor::driver
