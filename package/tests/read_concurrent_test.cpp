// Reads promise to be independent: several packages read at once on several
// threads give what each gives read alone. A decoder, arena or buffer shared
// between reads would show here, and under ThreadSanitizer as a race.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/package/application.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::package {
namespace {

using testing::make_blob;
using testing::pattern;
using writers::BlobEncoding;
using writers::CODEC_RAW;
using writers::CODEC_ZSTD;
using writers::PackageWriteOptions;
using writers::write_package;

// Two tiles on two blobs of `size` bytes each, large enough to share a region.
Application two_blobs(std::size_t size, std::uint8_t seed) {
  Application app;
  app.compiler_version = "concurrent " + std::to_string(seed);
  app.blobs = {make_blob(pattern(size, seed, 1)), make_blob(pattern(size + 64, seed + 2, 3))};
  app.tiles = {TileImage{0, 0x4c000, 0, 0, {Segment{0x4c000, 0x1000, 0, 0x100, 0x1000, 0}}},
               TileImage{1, 0x4c000, 0, 0, {Segment{0x4c000, 0x1000, 1, 0x200, 0x1000, 0}}}};
  return app;
}

// One zstd frame of `bytes` that does not state its size.
std::vector<std::uint8_t> compress_unsized(std::span<const std::uint8_t> bytes) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

struct Package {
  std::string what;
  std::vector<std::uint8_t> bytes;
  std::filesystem::path file;  // the same bytes, in a file
};

TEST(ReadConcurrentTest, PackagesReadAtOnceOnSeveralThreadsReadAsOneAtATime) {
  const zor::testing::ScratchDirectory scratch("zor-read-concurrent");
  std::vector<Package> packages;
  auto add = [&](std::string what, const Application& app, const PackageWriteOptions& options) {
    const std::filesystem::path file = scratch / (std::to_string(packages.size()) + ".zpkg");
    writers::write_package_file(file, app, options);
    packages.push_back({std::move(what), write_package(app, options), file});
  };
  add("rich, raw", testing::rich_application(), {});
  PackageWriteOptions raw;
  raw.default_codec = CODEC_RAW;
  add("large raw blobs", two_blobs(300 << 10, 3), raw);
  PackageWriteOptions zstd;
  zstd.default_codec = CODEC_ZSTD;
  add("zstd, sizes stated", two_blobs(200 << 10, 5), zstd);
  // Frames that state no size are counted first, then decoded.
  const Application unstated = two_blobs(400 << 10, 7);
  PackageWriteOptions unstated_options;
  for (const Blob& blob : unstated.blobs) {
    unstated_options.blobs.push_back(
        BlobEncoding{CODEC_ZSTD, std::nullopt, std::nullopt, compress_unsized(blob.bytes)});
  }
  add("zstd, sizes not stated", unstated, unstated_options);

  // Each alone first: what every concurrent read must give.
  std::vector<Application> alone;
  for (const Package& package : packages) {
    auto read = Application::read(package.bytes);
    ASSERT_TRUE(read) << package.what << ": " << read.error().to_string();
    alone.push_back(std::move(*read));
  }

  constexpr std::size_t THREADS = 4;
  constexpr std::size_t ROUNDS = 3;
  std::vector<std::vector<std::string>> failures(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < ROUNDS; ++round) {
        // Every thread starts with another package and alternates memory and files.
        for (std::size_t k = 0; k < packages.size(); ++k) {
          const std::size_t p = (k + t) % packages.size();
          const bool from_file = (round + t) % 2 == 1;
          auto read = from_file ? Application::read_file(packages[p].file)
                                : Application::read(std::span<const std::uint8_t>(packages[p].bytes));
          if (!read) {
            failures[t].push_back(packages[p].what + ": " + read.error().to_string());
          } else if (!(*read == alone[p]) || read->blob_indices() != alone[p].blob_indices()) {
            failures[t].push_back(packages[p].what + ": differs from its read alone");
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < THREADS; ++t)
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t][0];
}

}  // namespace
}  // namespace zor::package
