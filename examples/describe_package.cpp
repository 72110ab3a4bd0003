// describe_package PACKAGE
// Reads a compiled application package, checked as the loader checks it, and
// prints what it holds: its tiles and blobs, and the host calls a program can run.

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include <zor/package/application.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: describe_package PACKAGE\n");
    return 2;
  }

  // Header, blob digests, structure and build digest: a package that reads is
  // one the loader will take.
  const auto application = zor::package::Application::read_file(argv[1]);
  if (!application) {
    // "invalid package: build digest mismatch" and the like.
    fmt::print(stderr, "{}: {}\n", argv[1], application.error());
    return 1;
  }

  fmt::print("compiled by {}: {} tiles, {} blobs\n", application->compiler_version, application->tiles.size(),
             application->blobs.size());
  for (const auto& tile : application->tiles) {
    // A tile's memory image, rebuilt from its segments as the loader sends it.
    const auto image = application->tile_image(tile.physical_tile);
    if (!image) {
      fmt::print(stderr, "tile {}: {}\n", tile.physical_tile, image.error());
      return 1;
    }
    if (tile.physical_tile < 4) fmt::print("tile {}: {} image bytes\n", tile.physical_tile, image->size());
  }

  const auto& exchange = application->host_exchange;
  fmt::print("start-up mark {}, {} host pages\n", exchange.startup_mark, exchange.pages.size());
  for (const auto& call : exchange.calls) {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    for (const auto& slice : call.inputs) input = std::max(input, slice.file_offset + slice.size);
    for (const auto& slice : call.outputs) output = std::max(output, slice.file_offset + slice.size);
    fmt::print("host call {}: {} input bytes, {} output bytes, {} phases\n", call.name, input, output, call.phases);
  }
  return 0;
}
