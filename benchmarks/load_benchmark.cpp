// The host side of a full 2048-tile load against an emulated device that
// answers every hand-over at once without reading it, beside its floor: the
// transport buffer's life cycle (mapped, attached, filled with the execute
// sentinel, detached, unmapped) plus one memcpy of as many bytes as the load
// frames. And the load's per-tile work alone (admit
// the tile, frame it into the transport layout), beside that memcpy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "exchange_buffer.hpp"
#include "host_buffer.hpp"
#include "tile_frame.hpp"
#include "transport.hpp"
#include "zor/driver/loader.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/package/constants.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/tile_application.hpp"

namespace {

using namespace zor;

constexpr std::uint32_t TILES = 2048;
constexpr std::size_t IMAGE_BYTES = 20000;  // 21 frames a tile

package::Application application() {
  return writers::tile_application(TILES, [](std::uint32_t t) {
    std::vector<std::uint8_t> image(IMAGE_BYTES);
    for (std::size_t i = 0; i < IMAGE_BYTES; ++i) image[i] = static_cast<std::uint8_t>(t * 13 + i * 7);
    return image;
  });
}

std::size_t framed_bytes() { return TILES * driver::frame::frame_count(IMAGE_BYTES) * driver::frame::FRAME_BYTES; }

void full_load(benchmark::State& state) {
  const auto app = application();
  emulator::Emulator device_emulator;
  device_emulator.autoloader().set_busy_time({});
  device_emulator.secondary_loader().set_take_time({});
  device_emulator.secondary_loader().set_sync_time({});
  device_emulator.secondary_loader().answer_without_reading(true);
  auto opened = driver::Device::open(device_emulator.node_path(), device_emulator);
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  driver::Device& device = **opened;
  auto loader = driver::Loader::create(device, writers::write_bootloader_image(std::vector<std::uint8_t>(2048, 0x5A)));
  if (!loader) return state.SkipWithError(loader.error().to_string().c_str());
  for (auto _ : state) {
    auto loaded = loader->load(app, 0);
    if (!loaded) return state.SkipWithError(loaded.error().to_string().c_str());
    device_emulator.clear_log();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed_bytes()));
}
BENCHMARK(full_load)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of every load that does not depend on the application: mapping,
// pre-faulting, zeroing and unmapping the 42 MB transport buffer.
void transport_buffer_allocation(benchmark::State& state) {
  for (auto _ : state) {
    auto buffer = driver::HostBuffer::allocate(driver::linux_platform(), driver::transport::BYTES);
    if (!buffer) return state.SkipWithError(buffer.error().to_string().c_str());
    benchmark::DoNotOptimize(buffer->data());
  }
}
BENCHMARK(transport_buffer_allocation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loader's work for each tile, batch by batch, into transport memory that
// is already there.
void per_tile_work(benchmark::State& state) {
  const auto app = application();
  std::vector<std::uint8_t> memory(driver::transport::BYTES, 0);
  for (auto _ : state) {
    driver::TransportLayout layout(memory);
    for (std::size_t first = 0; first < TILES; first += driver::transport::TILES_PER_BATCH) {
      layout.begin_batch();
      for (std::size_t entry = 0; entry < driver::transport::TILES_PER_BATCH; ++entry) {
        const auto& tile = app.tiles[first + entry];
        auto admitted = driver::admit_tile_source(app, tile);
        if (!admitted) return state.SkipWithError(admitted.error().to_string().c_str());
        if (auto placed = layout.place(entry, tile.physical_tile, *admitted); !placed) {
          return state.SkipWithError(placed.error().to_string().c_str());
        }
      }
      layout.finish_batch();
      benchmark::ClobberMemory();
    }
    // The next round starts from zeroed memory, as every load does.
    layout.begin_batch();
    layout.finish_batch();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed_bytes()));
}
BENCHMARK(per_tile_work)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole load's floor: the transport buffer mapped and attached as every
// load does, the framed bytes copied into it batch by batch, every byte set to
// the execute sentinel that ends every load, then detached and unmapped.
void buffer_life_cycle_and_memcpy(benchmark::State& state) {
  emulator::Emulator device_emulator;
  auto opened = driver::Device::open(device_emulator.node_path(), device_emulator);
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  driver::Device& device = **opened;
  const std::size_t batch_bytes = framed_bytes() / (TILES / driver::transport::TILES_PER_BATCH);
  // As many bytes as the load frames, each batch from its own part, so that the
  // copy reads memory as the load reads its blobs, not one batch kept in the caches.
  std::vector<std::uint8_t> source(framed_bytes(), 0x5A);
  for (auto _ : state) {
    auto buffer = driver::HostBuffer::allocate(device.platform(), driver::transport::BYTES);
    if (!buffer) return state.SkipWithError(buffer.error().to_string().c_str());
    auto attachment = driver::BufferAttachment::attach(device, driver::transport::BUFFER_INDEX, *buffer);
    if (!attachment) return state.SkipWithError(attachment.error().to_string().c_str());
    for (std::size_t batch = 0; batch < TILES / driver::transport::TILES_PER_BATCH; ++batch) {
      std::uint8_t* frames = buffer->bytes_mut().data() + driver::transport::FIRST_FRAME_OFFSET;
      std::memcpy(frames, source.data() + batch * batch_bytes, batch_bytes);
      benchmark::ClobberMemory();
    }
    std::memset(buffer->data(), 0xFF, buffer->size());
    benchmark::ClobberMemory();
    device_emulator.clear_log();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed_bytes()));
}
BENCHMARK(buffer_life_cycle_and_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Not a floor but a reference for the per-tile work: the same tiles copied in
// the frames' pieces (992 payload bytes at each 1024-byte frame, the header and
// trailer written beside them) with nothing else, which is what any framing
// has to do.
void memcpy_in_frame_pieces(benchmark::State& state) {
  const auto app = application();
  std::vector<std::uint8_t> target(framed_bytes(), 0);
  for (auto _ : state) {
    std::uint8_t* frame = target.data();
    for (const auto& blob : app.blobs) {
      for (std::size_t start = 0; start < IMAGE_BYTES; start += driver::frame::PAYLOAD_BYTES) {
        const std::size_t length = std::min(driver::frame::PAYLOAD_BYTES, IMAGE_BYTES - start);
        std::memset(frame, 0, driver::frame::HEADER_BYTES);
        std::uint8_t* payload = frame + driver::frame::HEADER_BYTES;
        std::memcpy(payload, blob.bytes.data() + start, length);
        std::memset(payload + length, 0, driver::frame::PAYLOAD_BYTES - length);
        std::memset(payload + driver::frame::PAYLOAD_BYTES, 0xFF, driver::frame::TRAILER_BYTES);
        frame += driver::frame::FRAME_BYTES;
      }
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed_bytes()));
}
BENCHMARK(memcpy_in_frame_pieces)->Unit(benchmark::kMillisecond)->UseRealTime();

void memcpy_of_the_framed_bytes(benchmark::State& state) {
  std::vector<std::uint8_t> source(framed_bytes(), 0x5A);
  std::vector<std::uint8_t> target(framed_bytes(), 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed_bytes()));
}
BENCHMARK(memcpy_of_the_framed_bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
