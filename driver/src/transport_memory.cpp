// Transport memory set up ahead of a load: mapped at once, then zeroed in
// chunks that a thread of its own and the load claim one at a time, so that
// the load, when it comes, never waits for more than the chunks in hand.

#include "zor/driver/transport_memory.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "transport.hpp"
#include "transport_memory_state.hpp"
#include "zor/base/try.hpp"

namespace zor::driver {

TransportMemory::State::State(Platform& owner, HostBuffer mapped)
    : platform(&owner), buffer(std::move(mapped)), chunks((buffer.size() + CHUNK_BYTES - 1) / CHUNK_BYTES) {}

TransportMemory::State::~State() {
  next_chunk.store(chunks, std::memory_order_relaxed);
  if (filler.joinable()) filler.join();
}

void TransportMemory::State::fill_unclaimed() {
  for (std::size_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed); chunk < chunks;
       chunk = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
    const std::size_t offset = chunk * CHUNK_BYTES;
    std::memset(buffer.data() + offset, 0, std::min(CHUNK_BYTES, buffer.size() - offset));
  }
}

HostBuffer TransportMemory::State::take() {
  fill_unclaimed();
  // Joining orders the thread's last writes before the buffer's first use.
  if (filler.joinable()) filler.join();
  return std::move(buffer);
}

Result<TransportMemory> TransportMemory::prepare(Platform& platform) {
  return TransportMemoryAccess::prepare(platform, TransportMemoryAccess::Fill::OnItsOwnThread);
}

Result<TransportMemory> TransportMemoryAccess::prepare(Platform& platform, Fill fill) {
  auto mapped = ZOR_TRY(HostBuffer::map_unfilled(platform, transport::BYTES));
  auto state = std::make_unique<TransportMemory::State>(platform, std::move(mapped));
  if (fill == Fill::OnItsOwnThread) {
    // The thread starts with every signal blocked, so that none meant for the
    // program is ever handled on it.
    sigset_t every_signal;
    sigset_t previous;
    ::sigfillset(&every_signal);
    ::pthread_sigmask(SIG_BLOCK, &every_signal, &previous);
    try {
      state->filler = std::thread([filled = state.get()] { filled->fill_unclaimed(); });
    } catch (const std::system_error&) {
      // No thread to be had: the load fills it all.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return TransportMemory(std::move(state));
}

const Platform* TransportMemoryAccess::platform(const TransportMemory& memory) {
  return memory.state_ ? memory.state_->platform : nullptr;
}

HostBuffer TransportMemoryAccess::take(TransportMemory& memory) {
  HostBuffer buffer = memory.state_->take();
  memory.state_.reset();
  return buffer;
}

TransportMemory::TransportMemory(std::unique_ptr<State> state) : state_(std::move(state)) {}
TransportMemory::~TransportMemory() = default;
TransportMemory::TransportMemory(TransportMemory&&) noexcept = default;
TransportMemory& TransportMemory::operator=(TransportMemory&&) noexcept = default;

}  // namespace zor::driver
