// Program descriptions from anywhere, as the emulated application finds them in
// a loaded tile image: decoding gives a description or nothing; a description
// encodes to bytes that decode to the same description; every call it
// describes runs under its rules on a small input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zor/emulator/program_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::emulator;
  const std::span<const std::uint8_t> bytes(data, size);
  auto description = decode(bytes);
  if (!description) return 0;
  if (!starts_description(bytes)) std::abort();
  const std::vector<std::uint8_t> encoded = encode(*description);
  if (decode(encoded) != description) std::abort();
  const std::vector<std::uint8_t> input(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
  for (const auto& call : description->exchange.calls) (void)apply(description->rules, call, input);
  return 0;
}
