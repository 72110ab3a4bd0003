// The phase schedule of a streamed host call.

#include "streaming_schedule.hpp"

namespace zor::driver {

StreamingStep streaming_step(std::uint32_t phase, std::size_t input_batches, std::size_t output_batches) {
  if (phase % 2 != 0) return {};
  const std::size_t k = phase / 2;
  if (k < input_batches) return {StreamingStep::Kind::Input, k};
  if (k == input_batches) return {};
  // A schedule longer than the call's batches moves nothing in its extra phases.
  const std::size_t output_batch = k - input_batches - 1;
  if (output_batch >= output_batches) return {};
  return {StreamingStep::Kind::Output, output_batch};
}

}  // namespace zor::driver
