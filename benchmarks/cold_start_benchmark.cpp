// What a user waits for before the first call: the package read from its file,
// the device brought up, every tile loaded and the session started, on an
// emulated device that answers every hand-over at once. The package has 2048
// tiles on 64 zstd blobs of 512 KiB, each blob shared by 32 tiles.
//
// Beside them, measured in the same process:
//  - the read's floor: one thread reading the file into memory of its own,
//    decoding every blob into memory that keeps them and hashing it, and the
//    build digest; both memories are new to it each time, as a read's are;
//  - the cold start's floor: that, then the load's floor (the transport
//    buffer's life cycle and one memcpy of the framed bytes, batch by batch);
//  - for reference, the read's floor as the read benchmark has it: the blobs
//    decoded into one buffer that is already there, from a message in memory.
// The read and the cold start run with one thread and with one per core.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exchange_buffer.hpp"
#include "host_buffer.hpp"
#include "package_floor.hpp"
#include "tile_frame.hpp"
#include "transport.hpp"
#include "zor/driver/transport_memory.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/package/application.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"

namespace {

using namespace zor;
using bench::file_bytes;
using bench::half_compressible;

constexpr std::uint32_t TILES = 2048;
constexpr std::uint32_t BLOBS = 64;
constexpr std::size_t BLOB_BYTES = 512 * 1024;  // as the read benchmark's
constexpr std::size_t IMAGE_BYTES = 20000;      // as the load benchmark's: 21 frames a tile
constexpr std::size_t IMAGE_STRIDE = 16000;     // tiles on one blob overlap

// Tile t is blob t % 64 from offset (t / 64) * 16000 on, for 20000 bytes.
package::Application application() {
  package::Application result;
  result.compiler_version = "bench";
  for (std::uint32_t b = 0; b < BLOBS; ++b) {
    package::Blob blob;
    blob.bytes = half_compressible(BLOB_BYTES, b);
    blob.digest = package::sha256(blob.bytes);
    result.blobs.push_back(std::move(blob));
  }
  for (std::uint32_t t = 0; t < TILES; ++t) {
    package::Segment segment;
    segment.address = package::TILE_LOAD_BASE;
    segment.memory_size = IMAGE_BYTES;
    segment.file_size = IMAGE_BYTES;
    segment.blob = t % BLOBS;
    segment.blob_offset = (t / BLOBS) * IMAGE_STRIDE;
    package::TileImage tile;
    tile.physical_tile = t;
    tile.segments.push_back(segment);
    result.tiles.push_back(std::move(tile));
  }
  result.host_exchange = writers::make_sample_set().application.host_exchange;
  return result;
}

std::size_t framed_bytes() { return TILES * driver::frame::frame_count(IMAGE_BYTES) * driver::frame::FRAME_BYTES; }

// The package file, written once per process.
const std::filesystem::path& package_path() {
  static const std::filesystem::path path = bench::write_temporary_package("zor_cold_start_benchmark", application());
  return path;
}

// The threads of a series: its argument, 0 for one per core.
package::ReadOptions read_options(const benchmark::State& state) {
  package::ReadOptions options;
  options.threads = static_cast<unsigned>(state.range(0));
  return options;
}

// The read's floor: the file read, each blob decoded on one thread into new
// memory that keeps it and hashed, and the build digest over the result.
struct ReadFloor {
  package::Application digested = application();
  ZSTD_DCtx* context = ZSTD_createDCtx();

  ReadFloor() = default;
  ReadFloor(const ReadFloor&) = delete;
  ReadFloor& operator=(const ReadFloor&) = delete;
  ~ReadFloor() { ZSTD_freeDCtx(context); }

  std::uint8_t run() { return bench::read_decode_and_hash(package_path(), context, digested); }
};

// The load's floor: the transport buffer mapped and attached as every load
// does, the framed bytes copied into it batch by batch, every byte set to the
// execute sentinel, then detached and unmapped.
struct LoadFloor {
  emulator::Emulator device_emulator;
  std::unique_ptr<driver::Device> device;
  std::vector<std::uint8_t> source = std::vector<std::uint8_t>(framed_bytes(), 0x5A);

  LoadFloor() {
    auto opened = driver::Device::open(device_emulator.node_path(), device_emulator);
    if (opened) device = std::move(*opened);
  }

  bool run() {
    const std::size_t batches = TILES / driver::transport::TILES_PER_BATCH;
    const std::size_t batch_bytes = framed_bytes() / batches;
    auto buffer = driver::HostBuffer::allocate(device->platform(), driver::transport::BYTES);
    if (!buffer) return false;
    auto attachment = driver::BufferAttachment::attach(*device, driver::transport::BUFFER_INDEX, *buffer);
    if (!attachment) return false;
    for (std::size_t batch = 0; batch < batches; ++batch) {
      std::uint8_t* frames = buffer->bytes_mut().data() + driver::transport::FIRST_FRAME_OFFSET;
      std::memcpy(frames, source.data() + batch * batch_bytes, batch_bytes);
      benchmark::ClobberMemory();
    }
    std::memset(buffer->data(), 0xFF, buffer->size());
    benchmark::ClobberMemory();
    device_emulator.clear_log();
    return true;
  }
};

void read_file(benchmark::State& state) {
  const auto& path = package_path();
  const package::ReadOptions options = read_options(state);
  for (auto _ : state) {
    auto read = package::Application::read_file(path, options);
    if (!read) return state.SkipWithError(read.error().to_string().c_str());
    benchmark::DoNotOptimize(read->blobs.data());
  }
}
// Warmed up as the read benchmark's reads are: the first read pays once for
// the file's pages and the process's first huge pages.
BENCHMARK(read_file)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

void read_floor(benchmark::State& state) {
  ReadFloor floor;
  for (auto _ : state) benchmark::DoNotOptimize(floor.run());
}
// Warmed up as the reads are: its first run pays for the process's first huge pages.
BENCHMARK(read_floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

// The read benchmark's floor, for reference: the blobs decoded into one buffer
// that is already there, from the message already in memory.
void read_floor_reusing_memory(benchmark::State& state) {
  const std::vector<std::uint8_t> message = file_bytes(package_path());
  const package::Application digested = application();
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::vector<std::uint8_t> decoded(BLOB_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(bench::decode_and_hash(message, context, decoded, digested));
  ZSTD_freeDCtx(context);
}
BENCHMARK(read_floor_reusing_memory)->Unit(benchmark::kMillisecond)->UseRealTime();

// An emulated device that answers at once, whose application holds the
// package's host exchange: the tiles are never read, so it is told directly.
struct InstantDevice {
  emulator::Emulator device_emulator;
  std::vector<std::uint8_t> configuration = writers::make_sample_set().configuration;
  std::vector<std::uint8_t> bootloader = writers::write_bootloader_image(std::vector<std::uint8_t>(2048, 0x5A));

  explicit InstantDevice(const package::HostExchange& exchange) {
    device_emulator.autoloader().set_busy_time({});
    device_emulator.secondary_loader().set_take_time({});
    device_emulator.secondary_loader().set_sync_time({});
    device_emulator.secondary_loader().answer_without_reading(true);
    device_emulator.application().configure(exchange);
  }
};

// Read, bring-up, load and session start: the cold start, up to where the
// first call could run. Taking it all down again is not timed. With threads,
// the transport memory is set up first and fills while the package is read
// and the device brought up; on one thread, the load sets it up, as it does
// for a program that asks for no threads.
void cold_start(benchmark::State& state) {
  const auto& path = package_path();
  const package::ReadOptions options = read_options(state);
  InstantDevice instant(application().host_exchange);
  for (auto _ : state) {
    std::optional<runtime::Runtime> runtime;
    std::optional<driver::HostSession> session;
    {
      std::optional<driver::TransportMemory> memory;
      if (options.threads != 1) {
        auto prepared = driver::TransportMemory::prepare(instant.device_emulator);
        if (!prepared) return state.SkipWithError(prepared.error().to_string().c_str());
        memory.emplace(std::move(*prepared));
      }
      auto read = package::Application::read_file(path, options);
      if (!read) return state.SkipWithError(read.error().to_string().c_str());
      auto opened =
          runtime::Runtime::open(instant.device_emulator.node_path(), instant.configuration, instant.device_emulator);
      if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
      runtime.emplace(std::move(*opened));
      auto loaded = memory ? runtime->load(*read, instant.bootloader, std::move(*memory))
                           : runtime->load(*read, instant.bootloader);
      if (!loaded) return state.SkipWithError(loaded.error().to_string().c_str());
      auto created = runtime->host_session(*read);
      if (!created) return state.SkipWithError(created.error().to_string().c_str());
      session.emplace(std::move(*created));
      if (auto started = session->start(); !started) return state.SkipWithError(started.error().to_string().c_str());
      state.PauseTiming();
    }  // the application is dropped untimed
    session.reset();
    runtime.reset();
    instant.device_emulator.clear_log();
    state.ResumeTiming();
  }
}
BENCHMARK(cold_start)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

// The cold start's floor: the read's floor, then the load's.
void cold_start_floor(benchmark::State& state) {
  ReadFloor read;
  LoadFloor load;
  if (!load.device) return state.SkipWithError("the emulated device did not open");
  for (auto _ : state) {
    benchmark::DoNotOptimize(read.run());
    if (!load.run()) return state.SkipWithError("the transport buffer could not be set up");
  }
}
BENCHMARK(cold_start_floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

}  // namespace

BENCHMARK_MAIN();
