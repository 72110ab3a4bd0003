// Program descriptions from anywhere, as the emulated application finds them in
// a loaded tile image: decoding gives a description or nothing; a description
// encodes to bytes that decode to the same description; every call it
// describes whose outputs reach no further than 1 MiB runs under its rules on a
// small input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zor/program_description/program_description.hpp"

namespace {
constexpr std::uint64_t SMALL_OUTPUT_REACH = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::program_description;
  const std::span<const std::uint8_t> bytes(data, size);
  auto description = decode(bytes);
  if (!description) return 0;
  if (!starts_description(bytes)) std::abort();
  const std::vector<std::uint8_t> encoded = encode(*description);
  if (decode(encoded) != description) std::abort();
  const std::vector<std::uint8_t> input(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
  for (const auto& call : description->exchange.calls) {
    // Images up to 256 MiB are made byte by byte: beyond a small reach they only slow the search down.
    const bool small = std::all_of(call.outputs.begin(), call.outputs.end(), [](const auto& slice) {
      return slice.file_offset <= SMALL_OUTPUT_REACH && slice.size <= SMALL_OUTPUT_REACH - slice.file_offset;
    });
    if (small) (void)apply(description->rules, call, input);
  }
  return 0;
}
