#pragma once
// Applications shared by the package tests.

#include <cstdint>
#include <vector>

#include "zor/package/application.hpp"

namespace zor::package::testing {

// A blob with its digest filled in.
inline Blob make_blob(std::vector<std::uint8_t> bytes) {
  const Digest digest = sha256(bytes);
  return Blob{digest, std::move(bytes)};
}

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t multiplier, std::uint8_t offset) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * multiplier + offset);
  return bytes;
}

// The smallest application that passes validation: one tile, one segment, one blob.
inline Application minimal_application() {
  Application app;
  app.compiler_version = "zc 1.4.0";
  app.blobs.push_back(make_blob(pattern(256, 1, 0)));
  app.tiles.push_back(TileImage{0, 0x4c000, 0x4c400, 0x4c500, {Segment{0x4c000, 0x200, 0, 0, 0x100, 5}}});
  return app;
}

// A valid application in which every list holds something and every field a
// value of its own, so that a field read from the wrong place shows.
inline Application rich_application() {
  Application app;
  app.compiler_version = "zc 1.4.0-rc.2";
  app.blobs = {make_blob(pattern(256, 1, 0)), make_blob(pattern(64, 7, 3))};
  app.tiles = {
      TileImage{0, 0x4c000, 0x4c400, 0x4c500, {Segment{0x4c000, 0x200, 0, 0, 0x100, 5}}},
      TileImage{9,
                0x4d004,
                0x4d800,
                0x4d900,
                {Segment{0x4d000, 0x100, 1, 8, 0x20, 0}, Segment{0x4c000, 0x40, 0, 0x10, 0x40, 0x80000001}}},
  };
  app.inputs = {Binding{"x", "f32", {2, 4}, {RegionSlice{0, 0x4c100, 0, 32}}}};
  app.outputs = {Binding{"y", "f32", {8}, {RegionSlice{9, 0x4d000, 0, 32}}}};
  app.weights = {Binding{"w", "i8", {}, {RegionSlice{0, 0x4c180, 0, 16}, RegionSlice{9, 0x4d100, 16, 16}}}};
  app.host_exchange.startup_mark = 7;
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {HostPage{1, 4096}, HostPage{2, 256}};
  app.host_exchange.attach_order = {2, 1};
  HostCall graph;
  graph.name = "graph";
  graph.command = 3;
  graph.phases = 2;
  graph.inputs = {HostSlice{1, 16, 0, 32}, HostSlice{1, 48, 32, 32}};
  graph.outputs = {HostSlice{2, 0, 0, 64}};
  graph.invocations = 1;
  graph.input_batch_ends = {1, 2};
  graph.output_batch_ends = {1};
  HostCall idle;
  idle.name = "idle";
  idle.command = 4;
  idle.phases = 1;
  idle.invocations = 3;
  app.host_exchange.calls = {graph, idle};
  app.entry_points = {EntryPoint{"main", 1, 0}, EntryPoint{"sync", 2, 3}};
  app.device_config_writes = {DeviceConfigWrite{0x10, 0xdead}, DeviceConfigWrite{0x14, 1}};
  return app;
}

}  // namespace zor::package::testing
