#pragma once
// Moving a host call's bytes between the caller's flat input and output images
// and the host pages of the arena: input slices in, output slices out, output
// bytes poisoned, the command word written, and the cutting of slice lists into
// batches. Nothing here touches a device register.
//
// Every slice and the command word must lie inside its page, and every slice
// inside its image; anything else is refused with Invalid before a byte of it
// moves, so a malformed description never reaches memory outside the arena or
// an image.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "session_pages.hpp"
#include "zor/driver/device.hpp"
#include "zor/package/host_exchange.hpp"

namespace zor::driver {

// Written over every output byte before a prepared call runs, so bytes the
// device never writes come back recognisable instead of stale.
inline constexpr std::uint8_t OUTPUT_POISON = 0xA5;

// The output image of a streamed call while it is being captured: the first
// `captured` output slices have been copied into `bytes`.
struct StreamedOutput {
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;

  friend bool operator==(const StreamedOutput&, const StreamedOutput&) = default;
};

// A batch: slices [first, last) of one list.
struct HostBatch {
  std::size_t first = 0;
  std::size_t last = 0;

  friend bool operator==(const HostBatch&, const HostBatch&) = default;
};

// Length of the image the slices make up: the largest file_offset + size, 0 for
// none. Invalid "{direction} slice end out of range" when a sum overflows.
[[nodiscard]] Result<std::size_t> host_image_length(std::span<const package::HostSlice> slices,
                                                    std::string_view direction);

// A zero-filled image as long as the call's outputs reach; Invalid "output image
// too large" when it cannot be allocated.
[[nodiscard]] Result<std::vector<std::uint8_t>> blank_output_image(const package::HostCall& call);

// Checks the input's length ("{name} expects {n} bytes") and copies every input slice.
[[nodiscard]] Result<> copy_input(SessionPages& pages, const package::HostCall& call,
                                  std::span<const std::uint8_t> input);
// Copies one input slice out of the whole input image.
[[nodiscard]] Result<> copy_input_slice(SessionPages& pages, const package::HostSlice& slice,
                                        std::span<const std::uint8_t> input);
// Fences, then builds the output image; bytes no slice covers are 0.
[[nodiscard]] Result<std::vector<std::uint8_t>> copy_output(const SessionPages& pages, const package::HostCall& call);
// The same into `image`, which must be exactly as long as the call's outputs
// reach (Invalid "{name} output image is {n} bytes, not {m}" otherwise); only the
// bytes no output slice covers are zeroed. Allocates nothing when the output
// slices come in file-offset order, as compilers write them.
[[nodiscard]] Result<> copy_output_into(const SessionPages& pages, const package::HostCall& call,
                                        std::span<std::uint8_t> image);
// Fences, copies one output slice into `output` and counts it.
[[nodiscard]] Result<> capture_output_slice(const SessionPages& pages, const package::HostSlice& slice,
                                            StreamedOutput& output);
// Fences and copies one output slice into `image`, the whole output image.
[[nodiscard]] Result<> capture_output_slice_into(const SessionPages& pages, const package::HostSlice& slice,
                                                 std::span<std::uint8_t> image);
// Zeroes the bytes of `image`, as long as the call's outputs reach, that no
// output slice covers. Allocates nothing when the output slices come in
// file-offset order.
void zero_uncovered_output(const package::HostCall& call, std::span<std::uint8_t> image);
// Sets every output slice's page bytes to OUTPUT_POISON.
[[nodiscard]] Result<> poison_output(SessionPages& pages, const package::HostCall& call);
// Stores `command` little-endian at `command_offset` of `command_page`, then fences.
[[nodiscard]] Result<> write_command_word(SessionPages& pages, std::uint32_t command_page, std::uint64_t command_offset,
                                          std::uint32_t command);

// Empty `ends`: one batch per slice. Otherwise one batch per entry, each ending
// at its entry and starting where the previous one ended.
std::vector<HostBatch> host_batch_ranges(std::span<const std::uint32_t> ends, std::size_t slices);
// How many batches host_batch_ranges makes, and its batch `k` (below that
// count), without building the list.
std::size_t host_batch_count(std::span<const std::uint32_t> ends, std::size_t slices);
HostBatch host_batch_at(std::span<const std::uint32_t> ends, std::size_t k);

// Whether two slices of the call (inputs and outputs alike) share page bytes; such
// a call cannot be staged at once and is streamed.
bool host_call_reuses_storage(const package::HostCall& call);

}  // namespace zor::driver
