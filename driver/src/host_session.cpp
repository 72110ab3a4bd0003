// A session's construction and end: the arena holding every host page, and the
// detaching of the pages before that memory goes back to the system.

#include "zor/driver/host_session.hpp"

#include <utility>

#include "zor/base/try.hpp"

namespace zor::driver {

Result<HostSession> HostSession::create(Device& device, package::HostExchange protocol) {
  auto layout = ZOR_TRY(lay_out_host_pages(protocol.pages, device.platform().page_size()));
  // The arena is never empty, so it always has a mapping of its own.
  auto storage = ZOR_TRY(HostBuffer::allocate(device.platform(), layout.end == 0 ? 1 : layout.end));
  return HostSession(device, std::move(protocol), std::move(storage), std::move(layout.pages));
}

HostSession::HostSession(Device& device, package::HostExchange protocol, HostBuffer storage, HostPageMap pages)
    : device_(&device), protocol_(std::move(protocol)), storage_(std::move(storage)), pages_(std::move(pages)) {
  streamed_calls_.reserve(protocol_.calls.size());
  for (const package::HostCall& call : protocol_.calls) streamed_calls_.push_back(host_call_reuses_storage(call));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      streamed_calls_(std::move(other.streamed_calls_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::exchange(other.write_jitter_, std::nullopt)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)),
      started_(std::exchange(other.started_, false)) {
  if (device_->started_session_ == &other) device_->started_session_ = this;
}

HostSession::~HostSession() {
  const std::size_t pages = attached_pages_.size();
  detach_recorded_pages();
  if (pages != 0) device_->report(steps::PagesDetached{pages});
  if (device_->started_session_ == this) device_->started_session_ = nullptr;
}

void HostSession::detach_recorded_pages() {
  // The pages share one arena: if any of them may still be reached by the
  // device, the whole arena stays mapped.
  while (!attached_pages_.empty()) {
    detach_or_keep_mapped(*device_, attached_pages_.back(), storage_);
    attached_pages_.pop_back();
  }
}

const package::HostCall* HostSession::find_call(std::string_view name) const {
  for (const package::HostCall& call : protocol_.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

}  // namespace zor::driver
