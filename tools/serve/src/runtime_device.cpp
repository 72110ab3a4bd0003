/*
 * Brings one device up in steps, passes calls to its session and tears both down again. The
 * runtime is opened through platform_, the same object that request_stop signals. A step that
 * fails returns at once and leaves what was already built in place, for close or the destructor to
 * release.
 */
#include "runtime_device.hpp"

#include <fmt/format.h>

namespace zor::serve {

RuntimeDevice::RuntimeDevice(std::string node, driver::Platform& platform, const ServedPackage& package)
    : node_(std::move(node)), platform_(platform), package_(package) {}

tl::expected<void, std::string> RuntimeDevice::start() {
  auto opened = runtime::Runtime::open(node_, package_.configuration, platform_);
  if (!opened) return tl::unexpected(fmt::format("bring-up: {}", opened.error().to_string()));
  // The runtime takes its final place before the load and the session, which both work from the
  // stored object.
  runtime_.emplace(std::move(*opened));
  if (auto loaded = runtime_->load(package_.application, package_.bootloader); !loaded) {
    return tl::unexpected(fmt::format("load: {}", loaded.error().to_string()));
  }
  auto session = runtime_->host_session(package_.application);
  if (!session) return tl::unexpected(fmt::format("session start: {}", session.error().to_string()));
  session_.emplace(std::move(*session));
  if (auto started = session_->start(); !started) {
    return tl::unexpected(fmt::format("session start: {}", started.error().to_string()));
  }
  return {};
}

tl::expected<void, std::string> RuntimeDevice::call(std::string_view call, std::span<const std::uint8_t> input,
                                                    std::span<std::uint8_t> output) {
  // session_ is empty before start and after close; a call then gets an error instead of reaching
  // into an empty optional.
  if (!session_) return tl::unexpected(std::string("the device has no started session"));
  auto called = session_->invoke_into(call, input, output);
  if (!called) return tl::unexpected(called.error().to_string());
  return {};
}

// May be called again, as the destructor does: resetting an empty optional does nothing.
void RuntimeDevice::close() {
  // The session goes first: it detaches its pages from the device it borrows.
  session_.reset();
  runtime_.reset();
}

}  // namespace zor::serve
