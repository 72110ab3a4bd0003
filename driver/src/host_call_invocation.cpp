// Running a host call by name. A call whose slices lie apart is staged at once
// and its phases only hand the pages back and forth; a call whose slices share
// page bytes is streamed. Both end by collecting the output image.

#include <utility>

#include "zor/base/try.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/registers.hpp"
#include "zor/log/log.hpp"

namespace zor::driver {

using log::Level;

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  if (!attached()) return tl::unexpected(DriverError::invalid("host session not attached"));
  if (const package::HostCall* call = find_call(name); call != nullptr && host_call_reuses_storage(*call)) {
    auto streamed = ZOR_TRY(invoke_streaming_deferred(name, input));
    return collect(streamed);
  }
  auto prepared = ZOR_TRY(prepare(name, input));
  return drive(std::move(prepared));
}

Result<package::HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  const package::HostCall* found = find_call(name);
  if (found == nullptr) return tl::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  package::HostCall call = *found;
  // Output left over from a streamed call belongs to that call, not to this one.
  streamed_output_.reset();
  ZOR_TRY(copy_input(storage_, pages_, call, input));
  ZOR_TRY(poison_output(storage_, pages_, call));
  ZOR_TRY(write_command(call));
  return call;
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
    ZOR_TRY(device_->wait_mark(reg::hsp::ACKNOWLEDGE_OFFSET, 0, reg::hsp::MARK_TIMEOUT));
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

}  // namespace zor::driver
