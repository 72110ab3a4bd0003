// Package bytes from anywhere: the read returns an application or an error, and
// what it returns holds up everywhere later stages rely on it. It validates, its
// build digest is stable, every tile with segments rebuilds within tile memory,
// and writing it back out reads back as the same application.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zor/package/application.hpp"
#include "zor/writers/package_writer.hpp"

namespace {

// Small enough that a few inputs at once stay far below the fuzzer's memory limit.
constexpr std::uint64_t DECODED_BYTES_LIMIT = std::uint64_t{64} << 20;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zor::package::Application;
  const zor::package::ReadOptions options{DECODED_BYTES_LIMIT};
  auto read = Application::read(std::span<const std::uint8_t>(data, size), options);
  if (!read) {
    // The error's texts must build whatever the input.
    (void)read.error().to_string();
    (void)read.error().debug();
    return 0;
  }
  require(read->validate().has_value());
  require(read->build_digest() == read->build_digest());
  for (const auto& tile : read->tiles) {
    auto image = read->tile_image(tile.physical_tile);
    // A tile without segments is valid but has no image.
    require(image.has_value() ? image->size() <= zor::package::TILE_MEMORY_SIZE : tile.segments.empty());
  }
  auto again = Application::read(zor::writers::write_package(*read), options);
  require(again.has_value() && *again == *read);
  return 0;
}
