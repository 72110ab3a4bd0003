#include "zor/runtime/runtime.hpp"

namespace zor::runtime {

Result<driver::HostSession> Runtime::host_session(const package::Application& application) const {
  auto session = driver::HostSession::create(device_, application.host_exchange);
  if (!session) return tl::unexpected(RuntimeError(std::move(session.error())));
  return std::move(*session);
}

}  // namespace zor::runtime
