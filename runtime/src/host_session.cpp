/*
 * Builds a driver host session on the runtime's device from the application's host exchange,
 * wrapping any driver error.
 */
#include "zor/runtime/runtime.hpp"

#include "zor/base/try.hpp"

namespace zor::runtime {

Result<driver::HostSession> Runtime::host_session(const package::Application& application) {
  return ZOR_TRY(driver::HostSession::create(device_, application.host_exchange));
}

}  // namespace zor::runtime
