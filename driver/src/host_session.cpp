// A session is its engine, held on the heap: every operation is one whole step
// of the runner's, so a user never sees a call half done.

#include "zor/driver/host_session.hpp"

#include <utility>

#include "host_call_runner.hpp"
#include "zor/base/try.hpp"

namespace zor::driver {

Result<HostSession> HostSession::create(Device& device, package::HostExchange protocol) {
  auto runner = ZOR_TRY(HostCallRunner::create(device, std::move(protocol)));
  return HostSession(std::make_unique<HostCallRunner>(std::move(runner)));
}

HostSession::HostSession(std::unique_ptr<HostCallRunner> runner) : runner_(std::move(runner)) {}

HostSession::HostSession(HostSession&& other) noexcept = default;

HostSession::~HostSession() = default;

Result<> HostSession::start() { return runner_->start(); }

void HostSession::set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay) {
  runner_->set_write_jitter(seed, max_delay);
}

void HostSession::clear_write_jitter() { runner_->clear_write_jitter(); }

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  return runner_->invoke(name, input);
}

Result<> HostSession::invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) {
  return runner_->invoke_into(name, input, output);
}

bool HostSession::attached() const { return runner_->attached(); }

const package::HostExchange& HostSession::protocol() const { return runner_->protocol(); }

std::span<const std::uint32_t> HostSession::attached_pages() const { return runner_->attached_pages(); }

const std::optional<HostWriteJitter>& HostSession::write_jitter() const { return runner_->write_jitter(); }

}  // namespace zor::driver
