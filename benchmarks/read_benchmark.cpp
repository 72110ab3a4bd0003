// Reading a 128-tile package whose blobs are zstd-compressed, from a file and
// from memory, beside the floor any read has to pay: decoding every blob into a
// buffer that is already there, hashing it, and the build digest. The same in
// whole processes: `zor package verify` beside this program decoding and
// hashing the same file (run with --floor-process FILE).
//
// `zor package verify` is found through the ZOR_BINARY environment variable;
// without it those two figures are skipped.

#include <benchmark/benchmark.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "package_floor.hpp"
#include "zor/package/application.hpp"
#include "zor/package/package.capnp.h"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/tile_application.hpp"

extern char** environ;

namespace {

using namespace zor;
using bench::decode_and_hash;
using bench::file_bytes;
using bench::half_compressible;

constexpr std::uint32_t TILES = 128;
constexpr std::size_t BLOB_BYTES = 512 * 1024;  // decoded bytes of each tile's blob, one segment

package::Application application() {
  auto result = writers::tile_application(TILES, [](std::uint32_t t) { return half_compressible(BLOB_BYTES, t); });
  result.compiler_version = "bench";
  return result;
}

// The package file, written once per process.
const std::filesystem::path& package_path() {
  static const std::filesystem::path path = bench::write_temporary_package("zor_read_benchmark", application());
  return path;
}

void read_file(benchmark::State& state) {
  const auto& path = package_path();
  for (auto _ : state) {
    auto read = package::Application::read_file(path);
    if (!read) return state.SkipWithError(read.error().to_string().c_str());
    benchmark::DoNotOptimize(read->blobs.data());
  }
}
// The first read after the package is written pays once for the file's pages
// and the process's first huge pages: warm up, so that it neither counts as a
// repetition nor sets the iteration count.
BENCHMARK(read_file)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

void read_bytes(benchmark::State& state) {
  const auto bytes = file_bytes(package_path());
  for (auto _ : state) {
    auto read = package::Application::read(std::span<const std::uint8_t>(bytes));
    if (!read) return state.SkipWithError(read.error().to_string().c_str());
    benchmark::DoNotOptimize(read->blobs.data());
  }
}
BENCHMARK(read_bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void read_floor(benchmark::State& state) {
  const auto bytes = file_bytes(package_path());
  const auto digested = application();
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::vector<std::uint8_t> decoded(BLOB_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(decode_and_hash(bytes, context, decoded, digested));
  ZSTD_freeDCtx(context);
}
BENCHMARK(read_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor again, but each blob decoded into a zero-filled buffer of its own
// that is kept: what holding the decoded bytes in ordinary fresh memory adds
// to the floor, the cost a read avoids by decoding into huge-page regions.
void read_floor_keeping_blobs(benchmark::State& state) {
  const auto bytes = file_bytes(package_path());
  const auto digested = application();
  ZSTD_DCtx* context = ZSTD_createDCtx();
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> kept;
    kept.reserve(TILES);
    capnp::ReaderOptions options;
    options.traversalLimitInWords = bytes.size();
    capnp::FlatArrayMessageReader reader(
        kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / sizeof(capnp::word)), options);
    std::uint8_t sum = 0;
    for (auto blob : reader.getRoot<package::wire::Application>().getBlobs()) {
      auto data = blob.getData();
      auto& decoded = kept.emplace_back(blob.getUncompressedSize());
      const std::size_t size = ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), data.begin(), data.size());
      if (ZSTD_isError(size)) std::abort();
      sum ^= package::sha256(std::span(decoded.data(), size))[0];
    }
    benchmark::DoNotOptimize(sum ^ digested.build_digest()[0]);
  }
  ZSTD_freeDCtx(context);
}
BENCHMARK(read_floor_keeping_blobs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `arguments` to its end with its output thrown away; false when it fails.
bool run_process(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void verify_process(benchmark::State& state) {
  const char* zor_binary = std::getenv("ZOR_BINARY");
  if (zor_binary == nullptr) return state.SkipWithError("ZOR_BINARY is not set");
  const std::string path = package_path().string();
  for (auto _ : state) {
    if (!run_process({zor_binary, "package", "verify", path})) return state.SkipWithError("zor package verify failed");
  }
}
BENCHMARK(verify_process)->Unit(benchmark::kMillisecond)->UseRealTime();

void verify_floor_process(benchmark::State& state) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string path = package_path().string();
  for (auto _ : state) {
    if (!run_process({self, "--floor-process", path})) return state.SkipWithError("the floor process failed");
  }
}
BENCHMARK(verify_floor_process)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor process: reads the file with one read into a buffer of its size,
// then decodes and hashes as read_floor does.
int floor_process(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return 1;
  const auto size = static_cast<std::size_t>(status.st_size);
  std::unique_ptr<std::uint64_t[]> words(new std::uint64_t[size / 8 + 1]);
  auto* bytes = reinterpret_cast<std::uint8_t*>(words.get());
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::read(fd, bytes + done, size - done);
    if (got <= 0) return 1;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // The segment table is one word for a single-segment message.
  capnp::ReaderOptions options;
  options.traversalLimitInWords = size;
  kj::ArrayPtr<const capnp::word> all(reinterpret_cast<const capnp::word*>(bytes), size / 8);
  capnp::FlatArrayMessageReader reader(all, options);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::vector<std::uint8_t> decoded(BLOB_BYTES);
  std::uint8_t sum = 0;
  package::Sha256 build;
  for (auto blob : reader.getRoot<package::wire::Application>().getBlobs()) {
    auto data = blob.getData();
    const std::size_t decoded_size =
        ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), data.begin(), data.size());
    if (ZSTD_isError(decoded_size)) return 1;
    const auto digest = package::sha256(std::span(decoded.data(), decoded_size));
    build.update(digest);
    sum ^= digest[0];
  }
  ZSTD_freeDCtx(context);
  benchmark::DoNotOptimize(sum ^ build.finish()[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--floor-process") == 0) return floor_process(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
