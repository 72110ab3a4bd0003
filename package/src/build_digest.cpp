// The build digest: SHA-256 over a canonical serialisation of the application,
// fed to one state piece by piece in the order below. The package compiler
// computes the same stream, so every byte and its order matter.

#include <array>
#include <cstdint>

#include "zor/base/bytes.hpp"
#include "zor/package/application.hpp"

namespace zor::package {

namespace {

void hash_u32(Sha256& state, std::uint32_t value) {
  std::array<std::uint8_t, 4> little_endian{};
  bytes::store_le<std::uint32_t>(little_endian, 0, value);
  state.update(little_endian);
}

// u64 fields share hash_len's 8-byte little-endian encoding.
void hash_u64(Sha256& state, std::uint64_t value) { hash_len(state, value); }

void hash_u32_list(Sha256& state, const std::vector<std::uint32_t>& values) {
  hash_len(state, values.size());
  for (std::uint32_t value : values) hash_u32(state, value);
}

void hash_tiles(Sha256& state, const std::vector<TileImage>& tiles) {
  hash_len(state, tiles.size());
  for (const TileImage& tile : tiles) {
    hash_u32(state, tile.physical_tile);
    hash_u32(state, tile.entry_point);
    hash_u32(state, tile.command_address);
    hash_u32(state, tile.diagnostic_address);
    hash_len(state, tile.segments.size());
    for (const Segment& segment : tile.segments) {
      hash_u32(state, segment.address);
      hash_u32(state, segment.memory_size);
      hash_u64(state, segment.blob);
      hash_u64(state, segment.blob_offset);
      hash_u32(state, segment.file_size);
      hash_u32(state, segment.flags);
    }
  }
}

void hash_bindings(Sha256& state, const std::vector<Binding>& bindings) {
  hash_len(state, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(state, binding.name);
    hash_string(state, binding.dtype);
    hash_u32_list(state, binding.shape);
    hash_len(state, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      hash_u32(state, slice.tile);
      hash_u32(state, slice.tile_address);
      hash_u64(state, slice.file_offset);
      hash_u64(state, slice.size);
    }
  }
}

void hash_host_slices(Sha256& state, const std::vector<HostSlice>& slices) {
  hash_len(state, slices.size());
  for (const HostSlice& slice : slices) {
    hash_u32(state, slice.page);
    hash_u64(state, slice.page_offset);
    hash_u64(state, slice.file_offset);
    hash_u64(state, slice.size);
  }
}

void hash_host_exchange(Sha256& state, const HostExchange& exchange) {
  hash_u32(state, exchange.startup_mark);
  hash_u32(state, exchange.command_page);
  hash_u64(state, exchange.command_offset);
  hash_len(state, exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    hash_u32(state, page.index);
    hash_u64(state, page.size);
  }
  hash_u32_list(state, exchange.attach_order);
  hash_len(state, exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    hash_string(state, call.name);
    hash_u32(state, call.command);
    hash_u32(state, call.phases);
    hash_u32(state, call.invocations);
    hash_host_slices(state, call.inputs);
    hash_host_slices(state, call.outputs);
    // Batching came later; unbatched calls hash as they did before it existed.
    if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
      state.update(std::string_view("host-batches"));
      hash_u32_list(state, call.input_batch_ends);
      hash_u32_list(state, call.output_batch_ends);
    }
  }
}

void hash_entry_points(Sha256& state, const std::vector<EntryPoint>& entry_points) {
  hash_len(state, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(state, entry.name);
    hash_u32(state, entry.command);
    // Likewise an entry point without external syncs hashes as it did before them.
    if (entry.external_syncs != 0) {
      state.update(std::string_view("external-syncs"));
      hash_u32(state, entry.external_syncs);
    }
  }
}

}  // namespace

Digest Application::build_digest() const {
  Sha256 state;
  // The header as constants: a package stating other values is never read.
  hash_u32(state, SCHEMA_VERSION);
  hash_string(state, PACKAGE_TARGET);
  hash_u32(state, TILE_MEMORY_BASE);
  hash_u32(state, TILE_MEMORY_SIZE);
  hash_string(state, compiler_version);

  // Blobs stand in by their content digests only.
  hash_len(state, blobs.size());
  for (const Blob& blob : blobs) state.update(blob.digest);

  hash_tiles(state, tiles);
  hash_bindings(state, inputs);
  hash_bindings(state, outputs);
  hash_bindings(state, weights);
  hash_host_exchange(state, host_exchange);
  hash_entry_points(state, entry_points);

  hash_len(state, device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    hash_u32(state, write.offset);
    hash_u32(state, write.value);
  }
  return state.finish();
}

}  // namespace zor::package
