#pragma once
// The phase schedule of a streamed host call: which batch of slices the host
// moves before handing each phase to the device.

#include <cstddef>
#include <cstdint>

namespace zor::driver {

// What a streamed call moves before handing phase `phase` over.
struct StreamingStep {
  enum class Kind { None, Input, Output };
  Kind kind = Kind::None;
  std::size_t batch = 0;

  friend bool operator==(const StreamingStep&, const StreamingStep&) = default;
};

// Even phase 2k: input batch k while k < input_batches; at k == input_batches
// nothing; beyond, output batch k - input_batches - 1, or nothing once that
// reaches past the output batches. Odd phases move nothing.
StreamingStep streaming_step(std::uint32_t phase, std::size_t input_batches, std::size_t output_batches);

}  // namespace zor::driver
