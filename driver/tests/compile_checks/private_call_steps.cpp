// Compiled, not run: a user of HostSession runs calls through invoke alone. Each
// CALL_<STEP> variant calls one of the private steps a call is made of and must
// not compile; without one, the public invoke must, so each check fails for the
// right reason.

#include <cstdint>
#include <vector>

#include "zor/driver/host_session.hpp"

void run_one_step(zor::driver::HostSession& session, const zor::package::HostCall& call) {
  const std::vector<std::uint8_t> input;
#if defined(CALL_prepare)
  (void)session.prepare(call.name, input);
#elif defined(CALL_drive)
  (void)session.drive(call);
#elif defined(CALL_drive_handshake)
  (void)session.drive_handshake(call);
#elif defined(CALL_collect)
  (void)session.collect(call);
#elif defined(CALL_invoke_streaming_deferred)
  (void)session.invoke_streaming_deferred(call.name, input);
#elif defined(CALL_write_command)
  (void)session.write_command(call);
#elif defined(CALL_attach)
  (void)session.attach();
#elif defined(CALL_acknowledge_device)
  (void)session.acknowledge_device();
#elif defined(CALL_delay_host_write)
  session.delay_host_write();
#else
  (void)session.invoke(call.name, input);
#endif
}
