// What a read may take on: the decoded-bytes limit, zstd windows as large as
// single-shot decoding accepts (frames that state their size or not), one
// decoder's parameters never carried from one blob to the next, packages at
// the largest scale a device takes, and sources that fail in ways of their own.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "zor/base/bytes.hpp"
#include "zor/package/application.hpp"
#include "zor/writers/hostile_packages.hpp"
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

std::string outcome(const tl::expected<Application, PackageError>& result) {
  return result ? std::string("read") : result.error().to_string();
}

// zstd data of `bytes` in one frame of the given window, stating its content size or not.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, int window_log, bool states_size) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, states_size ? 1 : 0);
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

// zstd data of `bytes` as a stream compressor writes it when it does not know
// the length ahead: one frame stating no size, its window 2^`window_log`
// bytes whatever the length.
std::vector<std::uint8_t> compress_streamed(std::span<const std::uint8_t> bytes, int window_log) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()) + 64);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // Given in two calls, so that the first does not hand the compressor the whole length.
  const std::size_t half = bytes.size() / 2;
  ZSTD_inBuffer first{bytes.data(), half, 0};
  std::size_t left = ZSTD_compressStream2(context, &output, &first, ZSTD_e_continue);
  ZSTD_inBuffer rest{bytes.data() + half, bytes.size() - half, 0};
  while (!ZSTD_isError(left)) {
    left = ZSTD_compressStream2(context, &output, &rest, ZSTD_e_end);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
  out.resize(output.pos);
  return out;
}

// Two tiles: one on a raw blob of 256 bytes, one on a zstd blob of 64 bytes.
Application two_codecs() {
  Application app;
  app.blobs = {make_blob(pattern(256, 1, 0)), make_blob(pattern(64, 5, 1))};
  app.tiles = {TileImage{0, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, 0, 0, 0x100, 0}}},
               TileImage{1, 0x4c000, 0, 0, {Segment{0x4c000, 0x40, 1, 0, 0x40, 0}}}};
  return app;
}

TEST(ReadLimits, DecodedBytesOfEveryCodecCountAgainstTheLimit) {
  const Application app = two_codecs();
  struct Case {
    const char* what;
    bool zstd_states_size;
    std::uint64_t limit;
    const char* outcome;
  };
  const Case cases[] = {
      {"exactly the limit", true, 320, "read"},
      {"exactly the limit, size not stated", false, 320, "read"},
      {"zstd blob one byte over", true, 319, "I/O error: decoded blobs exceed the limit of 319 bytes"},
      {"zstd blob one byte over, size not stated", false, 319,
       "I/O error: decoded blobs exceed the limit of 319 bytes"},
      {"raw blob one byte over", true, 255, "I/O error: decoded blobs exceed the limit of 255 bytes"},
      {"no decoded bytes at all", true, 0, "I/O error: decoded blobs exceed the limit of 0 bytes"},
  };
  for (const Case& c : cases) {
    PackageWriteOptions options;
    options.blobs = {
        BlobEncoding{CODEC_RAW, std::nullopt, std::nullopt, std::nullopt},
        BlobEncoding{CODEC_ZSTD, std::nullopt, std::nullopt, compress(app.blobs[1].bytes, 10, c.zstd_states_size)}};
    EXPECT_EQ(outcome(Application::read(write_package(app, options), ReadOptions{c.limit})), c.outcome) << c.what;
  }
  EXPECT_EQ(ReadOptions{}.decoded_bytes_limit, std::uint64_t{2048} * TILE_MEMORY_SIZE);
}

TEST(ReadLimits, ZeroBombsStopAtTheFirstLimitTheyReach) {
  // 64 MiB of zeros in 2 KiB of RLE blocks, claiming 2^40 bytes or less than they hold.
  struct Case {
    const char* what;
    std::uint64_t uncompressed_size;
    std::uint64_t limit;
    const char* outcome;
  };
  const Case cases[] = {
      {"claims 2^40, limit 8 MiB", std::uint64_t{1} << 40, 8 << 20,
       "I/O error: decoded blobs exceed the limit of 8388608 bytes"},
      {"claims 1 MiB, default limit", 1 << 20, ReadOptions{}.decoded_bytes_limit,
       "I/O error: Destination buffer is too small"},
      {"claims 1 MiB, limit 1 KiB", 1 << 20, 1024, "I/O error: decoded blobs exceed the limit of 1024 bytes"},
  };
  for (const Case& c : cases) {
    const auto package = writers::write_zstd_bomb_package(64 << 20, c.uncompressed_size);
    EXPECT_EQ(outcome(Application::read(package, ReadOptions{c.limit})), c.outcome) << c.what;
  }
}

TEST(ReadLimits, WindowsAsLargeAsTheOutputDecode) {
  // 160 MiB compressed with a window of 2^28 bytes: more than a streaming
  // decoder accepts by default, as much as a single-shot one does.
  Application app;
  app.blobs = {make_blob(pattern(160 << 20, 3, 7))};
  app.tiles = {TileImage{0, 0x4c000, 0, 0, {Segment{0x4c000, 0x1000, 0, (150 << 20) + 5, 0x1000, 0}}}};
  for (const bool states_size : {true, false}) {
    PackageWriteOptions options;
    options.blobs = {BlobEncoding{CODEC_ZSTD, 160 << 20, std::nullopt, compress(app.blobs[0].bytes, 28, states_size)}};
    const auto read = Application::read(write_package(app, options));
    ASSERT_TRUE(read) << "states its size: " << states_size << ": " << read.error().to_string();
    EXPECT_TRUE(read->blobs[0].bytes == app.blobs[0].bytes) << "states its size: " << states_size;
  }
}

TEST(ReadLimits, FramesThatStateNoSizeDecodeAsSingleShotWhateverTheirWindow) {
  // 1 MiB streamed with a window of 2^28 bytes and no stated size: a
  // streaming decoder would hold a window 256 times the output, single-shot
  // decoding needs none beyond it.
  const Application app = [] {
    Application one;
    one.blobs = {make_blob(pattern(1 << 20, 5, 9))};
    one.tiles = {TileImage{0, 0x4c000, 0, 0, {Segment{0x4c000, 0x1000, 0, 0x1000, 0x1000, 0}}}};
    return one;
  }();
  const std::vector<std::uint8_t> frame = compress_streamed(app.blobs[0].bytes, 28);
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  ASSERT_EQ(header.windowSize, std::uint64_t{1} << 28);
  ASSERT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);

  struct Case {
    const char* what;
    std::uint64_t uncompressed_size;
    std::uint64_t limit;
    const char* outcome;
  };
  const Case cases[] = {
      {"claims its size", 1 << 20, ReadOptions{}.decoded_bytes_limit, "read"},
      {"claims more than it holds", 3 << 20, ReadOptions{}.decoded_bytes_limit, "read"},
      {"claims its size, limit exactly that", 1 << 20, 1 << 20, "read"},
      {"claims one byte less", (1 << 20) - 1, ReadOptions{}.decoded_bytes_limit,
       "I/O error: Destination buffer is too small"},
      {"limit one byte less", 1 << 20, (1 << 20) - 1, "I/O error: decoded blobs exceed the limit of 1048575 bytes"},
  };
  for (const Case& c : cases) {
    PackageWriteOptions options;
    options.blobs = {BlobEncoding{CODEC_ZSTD, c.uncompressed_size, std::nullopt, frame}};
    const auto read = Application::read(write_package(app, options), ReadOptions{c.limit});
    EXPECT_EQ(outcome(read), c.outcome) << c.what;
    if (read) {
      EXPECT_TRUE(read->blobs[0].bytes == app.blobs[0].bytes) << c.what;
    }
  }
}

TEST(ReadLimits, EachBlobIsDecodedWithItsOwnParameters) {
  // One decoder serves every blob of a read. A frame that states its size is
  // decoded straight into its output; one that does not is counted first in a
  // scratch buffer, the output growing over several calls: what the blob
  // before set must not hold for it.
  Application app;
  app.blobs = {make_blob(pattern(4096, 3, 1)), make_blob(pattern(3 * ZSTD_DStreamOutSize() + 17, 7, 2)),
               make_blob(pattern(200, 9, 4)), make_blob(pattern(2 * ZSTD_DStreamOutSize(), 13, 5))};
  for (std::uint32_t t = 0; t < 4; ++t) {
    app.tiles.push_back(TileImage{t, 0x4c000, 0, 0, {Segment{0x4c000, 0x80, t, 0, 0x80, 0}}});
  }
  PackageWriteOptions options;
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    options.blobs.push_back(BlobEncoding{CODEC_ZSTD, std::nullopt, std::nullopt,
                                         compress(app.blobs[i].bytes, 17, /*states_size=*/i % 2 == 0)});
  }
  const auto read = Application::read(write_package(app, options));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(*read == app);
}

TEST(ReadLimits, ThePackageOfTheLargestDeviceReads) {
  // 2048 tiles; eight blobs of 4 MiB that all tiles share, and one small blob per tile.
  Application app;
  for (std::uint8_t k = 0; k < 8; ++k) app.blobs.push_back(make_blob(pattern(4 << 20, k + 1, k)));
  for (std::uint32_t t = 0; t < 2048; ++t) {
    std::vector<std::uint8_t> own = pattern(64, 11, 0);
    bytes::store_le<std::uint16_t>(own, 0, static_cast<std::uint16_t>(t));
    app.blobs.push_back(make_blob(std::move(own)));
    const std::uint32_t shared = t % 8;
    const std::uint64_t offset = (std::uint64_t{t} * 4096) % ((4 << 20) - 0x40000);
    app.tiles.push_back(
        TileImage{(t * 769) % 2048,
                  0x4c000,
                  0,
                  0,
                  {Segment{0x4c000, 0x40000, shared, offset, 0x40000, 0}, Segment{0x8c000, 0x5c000, 8 + t, 0, 64, 0}}});
  }
  for (const std::uint16_t codec : {CODEC_RAW, CODEC_ZSTD}) {
    PackageWriteOptions options;
    options.default_codec = codec;
    const auto read = Application::read(write_package(app, options));
    ASSERT_TRUE(read) << "codec " << codec << ": " << read.error().to_string();
    EXPECT_TRUE(*read == app) << "codec " << codec;
  }
}

TEST(ReadLimits, StreamsThatThrowReturnAnError) {
  const std::vector<std::uint8_t> bytes = write_package(testing::minimal_application());
  const std::string whole(bytes.begin(), bytes.end());
  struct Case {
    const char* what;
    std::string content;
    std::ios::iostate mask;
    const char* outcome;
  };
  const Case cases[] = {
      {"whole package, every state throws", whole, std::ios::badbit | std::ios::failbit | std::ios::eofbit, "read"},
      {"cut short, end of file throws", whole.substr(0, whole.size() - 8), std::ios::eofbit,
       "Cap'n Proto error: failed to read from the input stream"},
      {"cut short, failure throws", whole.substr(0, 6), std::ios::failbit,
       "Cap'n Proto error: failed to read from the input stream"},
  };
  for (const Case& c : cases) {
    std::istringstream stream(c.content);
    stream.exceptions(c.mask);
    tl::expected<Application, PackageError> read = tl::unexpected(PackageError::invalid("not read"));
    EXPECT_NO_THROW(read = Application::read(stream)) << c.what;
    EXPECT_EQ(outcome(read), c.outcome) << c.what;
  }
}

TEST(ReadLimits, FailedOpensAndReadsNameThePath) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  const std::filesystem::path missing = directory / ("zor_no_such_package_" + std::to_string(::getpid()));
  for (const auto& path : {missing, directory}) {
    const auto read = Application::read_file(path);
    ASSERT_FALSE(read) << path;
    EXPECT_TRUE(read.error().is<PackageError::Capnp>()) << path;
    EXPECT_NE(read.error().to_string().find("\"" + path.string() + "\""), std::string::npos)
        << read.error().to_string();
  }
}

}  // namespace
}  // namespace zor::package
