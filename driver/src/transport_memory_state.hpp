#pragma once
// What a TransportMemory holds: the mapped buffer and its zero fill, shared
// out in chunks between the fill thread and the load that takes the memory.

#include <atomic>
#include <cstddef>
#include <thread>

#include "host_buffer.hpp"
#include "zor/driver/transport_memory.hpp"

namespace zor::driver {

struct TransportMemory::State {
  // Each claim fills this much; the last chunk is what is left.
  static constexpr std::size_t CHUNK_BYTES = std::size_t{2} << 20;

  State(Platform& owner, HostBuffer mapped);
  // Stops the fill and waits for the thread; the buffer then unmaps, unless taken.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Fills the chunks nobody has claimed yet, waits for the thread's, and
  // hands the buffer over, all zero.
  HostBuffer take();

  // Fills chunks until none is left unclaimed.
  void fill_unclaimed();

  Platform* platform;
  HostBuffer buffer;
  std::size_t chunks;
  std::atomic<std::size_t> next_chunk{0};
  std::thread filler;  // not joinable when no thread could be had
};

// What the library does with a TransportMemory besides its public face.
struct TransportMemoryAccess {
  // How preparing starts the fill: on a thread of its own, or not at all, as
  // when no thread can be had, so that the load fills all of it.
  enum class Fill { OnItsOwnThread, ByTheLoad };

  static Result<TransportMemory> prepare(Platform& platform, Fill fill);
  // The platform the memory was mapped through; null once taken.
  static const Platform* platform(const TransportMemory& memory);
  // The buffer, all zero, its fill finished; the handle holds nothing after.
  static HostBuffer take(TransportMemory& memory);
};

}  // namespace zor::driver
