#pragma once
// HostSessionSteps: the private steps of a HostSession's start-up and calls, and
// the state it keeps between them, one at a time, for tests and benchmarks that
// look inside a call. Users run calls through HostSession::invoke alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zor/driver/host_session.hpp"

namespace zor::driver::testing {

class HostSessionSteps {
 public:
  [[nodiscard]] static Result<> attach(HostSession& session) { return session.attach(); }
  static void delay_host_write(HostSession& session) { session.delay_host_write(); }

  // Stages a call on the prepared path without running it.
  [[nodiscard]] static Result<package::HostCall> prepare(HostSession& session, std::string_view name,
                                                         std::span<const std::uint8_t> input) {
    return session.prepare(name, input);
  }
  // Runs a streamed call's phases, leaving the batches they do not reach for collect.
  [[nodiscard]] static Result<package::HostCall> invoke_streaming_deferred(HostSession& session, std::string_view name,
                                                                           std::span<const std::uint8_t> input) {
    return session.invoke_streaming_deferred(name, input);
  }
  [[nodiscard]] static Result<std::vector<std::uint8_t>> collect(HostSession& session, const package::HostCall& call) {
    return session.collect(call);
  }

  static const HostBuffer& storage(const HostSession& session) { return session.storage_; }
  static const HostPageMap& pages(const HostSession& session) { return session.pages_; }
  static const std::optional<StreamedOutput>& streamed_output(const HostSession& session) {
    return session.streamed_output_;
  }
};

}  // namespace zor::driver::testing
