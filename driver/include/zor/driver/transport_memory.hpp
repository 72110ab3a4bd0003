#pragma once
// TransportMemory: the host memory a load hands its tile batches over in, set
// up ahead of the load so that its set-up overlaps other work, such as reading
// the package or bringing the device up. Setting it up touches no device: the
// memory is mapped through the platform on the calling thread, as every load
// maps it, and zero-filled on a thread of its own, whose signals are all
// blocked. A load takes the memory over and fills what the thread has not
// reached yet itself; memory that no load took is unmapped when it goes.
// Used from one thread at a time, as the Device it is meant for.

#include <memory>

#include "zor/driver/device.hpp"
#include "zor/driver/platform.hpp"

namespace zor::driver {

class TransportMemory {
 public:
  // Maps the memory through `platform`, the one the device it is loaded on
  // uses (a load refuses memory mapped through another), and starts filling
  // it. Fails as a load's buffer set-up does when the mapping is refused.
  [[nodiscard]] static Result<TransportMemory> prepare(Platform& platform);

  // Stops the fill where it is and unmaps the memory, unless a load took it.
  ~TransportMemory();
  TransportMemory(TransportMemory&&) noexcept;
  TransportMemory& operator=(TransportMemory&&) noexcept;
  TransportMemory(const TransportMemory&) = delete;
  TransportMemory& operator=(const TransportMemory&) = delete;

  // False once a load took the memory, and after a move.
  bool holds_memory() const { return state_ != nullptr; }

 private:
  friend struct TransportMemoryAccess;  // the library's own, in its private headers
  struct State;

  explicit TransportMemory(std::unique_ptr<State> state);

  // Lives where the fill thread finds it, whatever happens to this handle.
  std::unique_ptr<State> state_;
};

}  // namespace zor::driver
