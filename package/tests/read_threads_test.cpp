// A read on several threads is the read on one, only sooner: the same
// application to the last byte, the same error when blobs are bad (the first
// bad one in list order, whichever thread finds which first), and the same
// packages refused by the decoded-bytes limit.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "blob_decoding.hpp"
#include "fixtures.hpp"
#include "zor/base/testing/scratch_directory.hpp"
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

// Both counts are held to what a read with no thread count set gives. With 8 threads there are
// more threads than blobs in the smaller packages, so some may find no work.
constexpr unsigned THREAD_COUNTS[] = {2, 8};

// One zstd frame of `bytes`, stating its size or not.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, bool states_size) {
  // Parameters set on a context stay with it, and ZSTD_compress2 is the call that honours them, so
  // both must be set before it runs. It knows the input size and would write it into the frame
  // header by default; clearing the content size flag is what leaves it out.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, states_size ? 1 : 0);
  // The bound is the worst case for this input size, so compression cannot fail for want of room.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  // A failure comes back as an error code inside the size_t, which read as a length would be
  // enormous. EXPECT does not leave the function, so the resize has to handle that case itself and
  // returns an empty frame.
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

// Tile t on blob t, for blobs of the given sizes (each of its own bytes).
Application tiles_on_blobs(const std::vector<std::size_t>& sizes) {
  // Every tile has its segment at the same address, which is fine because the tile numbers differ.
  // The narrowed pattern arguments still differ from blob to blob up to 256 blobs, and the longest
  // list here has 200; equal blobs would share a digest and be refused as duplicates.
  Application app;
  app.compiler_version = "threads";
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    app.blobs.push_back(
        make_blob(pattern(sizes[t], static_cast<std::uint8_t>(2 * t + 1), static_cast<std::uint8_t>(t))));
    const auto tile = static_cast<std::uint32_t>(t);
    // A segment's file bytes may exceed neither its 0x100 bytes of memory nor its blob. A 700-byte
    // blob therefore gives 0x100, and an empty blob gives 0 and a segment of memory alone.
    const auto file_size = static_cast<std::uint32_t>(std::min<std::size_t>(sizes[t], 0x100));
    app.tiles.push_back(TileImage{tile, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, tile, 0, file_size, 0}}});
  }
  return app;
}

// Blob i stored as `codec(i)`; a zstd blob states its frame's size when `stated(i)`.
template <typename Codec, typename Stated>
PackageWriteOptions encoded(const Application& app, Codec codec, Stated stated) {
  // Entry i describes blob i, so the two lists must keep the same order and length. An entry holds
  // the codec, the claimed size, the digest and the stored bytes; a field left as nullopt is not
  // overridden. For raw blobs `stated` is not asked.
  PackageWriteOptions options;
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    if (codec(i) == CODEC_ZSTD) {
      options.blobs.push_back(
          BlobEncoding{CODEC_ZSTD, std::nullopt, std::nullopt, compress(app.blobs[i].bytes, stated(i))});
    } else {
      options.blobs.push_back(BlobEncoding{CODEC_RAW, std::nullopt, std::nullopt, std::nullopt});
    }
  }
  return options;
}

// Success and failure become one string, so two reads can be compared without knowing which to
// expect. It says nothing of the application's content, which the first test compares separately.
std::string outcome(const tl::expected<Application, PackageError>& result) {
  return result ? std::string("read") : result.error().to_string();
}

// The packages of the tests below: each as its application and its options.
struct Shape {
  const char* what;
  Application app;
  PackageWriteOptions options;
};

std::vector<Shape> shapes() {
  // The inner lambda copies the codec, since the parameter is gone by the time the selector is
  // called.
  auto all = [](std::uint16_t codec) { return [codec](std::size_t) { return codec; }; };
  auto alternate = [](std::size_t i) { return i % 2 == 0 ? CODEC_ZSTD : CODEC_RAW; };
  auto stated = [](std::size_t) { return true; };
  auto unstated = [](std::size_t) { return false; };
  // Together with `alternate` this gives all three kinds: blob 0 is zstd without a size, blob 1 is
  // raw, blob 2 is zstd with a size.
  auto every_third_unstated = [](std::size_t i) { return i % 3 != 0; };

  std::vector<Shape> result;
  // The options are built while `app` still holds its blobs; the move into the list has to come
  // after.
  auto add = [&](const char* what, Application app, auto codec, auto states) {
    PackageWriteOptions options = encoded(app, codec, states);
    result.push_back({what, std::move(app), std::move(options)});
  };
  // A single blob leaves nothing to share out between threads.
  add("one blob", tiles_on_blobs({300 << 10}), all(CODEC_ZSTD), stated);
  add("many small blobs", tiles_on_blobs(std::vector<std::size_t>(200, 700)), alternate, every_third_unstated);
  add("a few large blobs", tiles_on_blobs({3 << 20, 5 << 20, 2 << 20}), all(CODEC_ZSTD), stated);
  add("large raw blobs", tiles_on_blobs({3 << 20, 1 << 20, 2 << 20}), all(CODEC_RAW), stated);
  // A message large enough for a file to be read in pieces, one a thread.
  add("a message of 13 MiB", tiles_on_blobs({6 << 20, 7 << 20}), all(CODEC_RAW), stated);
  std::vector<std::size_t> mixed;
  // Blobs 0, 7, 14, 21, 28 and 35 are just over 1 MiB and the others run from 1097 to 38983 bytes,
  // so large and small work is interleaved. Adding i keeps the large sizes apart.
  for (std::size_t i = 0; i < 40; ++i) mixed.push_back(i % 7 == 0 ? (1 << 20) + i : 100 + 997 * i);
  add("mixed sizes, raw and zstd, stated and unstated", tiles_on_blobs(mixed), alternate, every_third_unstated);
  add("zstd, no size stated", tiles_on_blobs({1 << 20, 64 << 10, 2 << 20, 5000}), all(CODEC_ZSTD), unstated);
  // Blob 1 is the empty one and, being odd, is stored raw.
  add("an empty blob among others", tiles_on_blobs({4096, 0, 70 << 10, 300}), alternate, stated);
  return result;
}

TEST(ReadThreads, EveryPackageReadsToTheSameApplicationOnAnyNumberOfThreads) {
  const zor::testing::ScratchDirectory scratch("zor-read-threads");
  const std::filesystem::path file = scratch / "package.zpkg";
  for (const Shape& shape : shapes()) {
    const std::vector<std::uint8_t> bytes = write_package(shape.app, shape.options);
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before anything reads it. Truncating matters because the name is reused: a
    // shorter package would otherwise keep the tail of a longer one.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // This read is checked against the source application first, so the later comparisons with it
    // cannot pass merely because both reads are wrong in the same way.
    const auto alone = Application::read(bytes);
    ASSERT_TRUE(alone) << shape.what << ": " << alone.error().to_string();
    ASSERT_TRUE(*alone == shape.app) << shape.what;
    // A thread count of 0 must be accepted too and give the same application. One thread is listed
    // as well, so that setting it explicitly is compared with leaving it unset.
    for (const auto& [threads, from_file] :
         {std::pair{1u, false}, {2u, false}, {8u, false}, {0u, false}, {1u, true}, {2u, true}, {8u, true}}) {
      SCOPED_TRACE(from_file ? "from a file" : "from memory");
      ReadOptions options;
      options.threads = threads;
      const auto read = from_file ? Application::read_file(file, options) : Application::read(bytes, options);
      ASSERT_TRUE(read) << shape.what << ", " << threads << " threads: " << read.error().to_string();
      EXPECT_TRUE(*read == *alone) << shape.what << ", " << threads << " threads";
      EXPECT_EQ(read->blob_indices(), alone->blob_indices()) << shape.what << ", " << threads << " threads";
      for (std::size_t i = 0; i < read->blobs.size(); ++i) {
        // Every byte, and the digest computed from them.
        ASSERT_TRUE(std::ranges::equal(read->blobs[i].bytes, shape.app.blobs[i].bytes))
            << shape.what << ", " << threads << " threads, blob " << i;
        ASSERT_EQ(read->blobs[i].digest, shape.app.blobs[i].digest);
      }
    }
  }
}

// Ways to spoil blob `index` of a package.
enum class Fault { WrongDigest, CorruptFrame, UnknownCodec, SizeUnderstated, DuplicateOfFirst };

// Only the encoding changes; the application stays intact, so its digests and bytes remain the
// truth that the stored blob departs from. The options must already hold an entry for `index`, as
// those from encoded() do.
void spoil(PackageWriteOptions& options, const Application& app, std::size_t index, Fault fault) {
  BlobEncoding& blob = options.blobs[index];
  const std::span<const std::uint8_t> bytes = app.blobs[index].bytes;
  switch (fault) {
    // The length is that of a real SHA-256 digest, so only the value is wrong.
    case Fault::WrongDigest: blob.sha256 = std::vector<std::uint8_t>(32, 0xEE); break;
    case Fault::CorruptFrame: {
      // The frame is made anew because the blob may have been stored raw. Only its second half is
      // altered, so the front of the frame stays as zstd wrote it, and XOR with a nonzero byte
      // changes every byte it touches.
      std::vector<std::uint8_t> frame = compress(bytes, true);
      for (std::size_t i = frame.size() / 2; i < frame.size(); ++i) frame[i] ^= 0x5A;
      blob = BlobEncoding{CODEC_ZSTD, std::nullopt, std::nullopt, frame};
      break;
    }
    // The stored bytes and the claimed size are left alone, so the codec number is the only fault.
    case Fault::UnknownCodec: blob.codec = 7; break;
    case Fault::SizeUnderstated:
      // The frame states no size, so nothing in it contradicts the claim until it is decoded. Blob
      // 20 holds 821200 bytes and claims 821199, and the last byte has no room.
      blob = BlobEncoding{CODEC_ZSTD, bytes.size() - 1, std::nullopt, compress(bytes, false)};
      break;
    case Fault::DuplicateOfFirst:
      // Digest and bytes both come from blob 0, so the entry agrees with itself and only the
      // repetition is wrong. The index must not be 0, or nothing would be repeated.
      blob = BlobEncoding{CODEC_RAW, std::nullopt,
                          std::vector<std::uint8_t>(app.blobs[0].digest.begin(), app.blobs[0].digest.end()),
                          std::vector<std::uint8_t>(app.blobs[0].bytes.begin(), app.blobs[0].bytes.end())};
      break;
  }
}

TEST(ReadThreads, TheFirstBadBlobInListOrderDecidesTheError) {
  // 48 blobs, the larger ones late in the list, so that threads taking the
  // largest first reach a late bad blob before an early one.
  std::vector<std::size_t> sizes;
  // Sizes rise from 2000 bytes for blob 0 to 1927120 for blob 47.
  for (std::size_t i = 0; i < 48; ++i) sizes.push_back(2000 + i * (40 << 10));
  const Application app = tiles_on_blobs(sizes);
  // Compressed once and copied for each case, so the faults of one case do not carry over to the
  // next.
  const PackageWriteOptions clean = encoded(
      app, [](std::size_t i) { return i % 2 == 0 ? CODEC_ZSTD : CODEC_RAW; }, [](std::size_t i) { return i % 3 != 0; });

  struct Case {
    const char* what;
    // The order within this list means nothing; the lowest index is the one whose error must be
    // reported.
    std::vector<std::pair<std::size_t, Fault>> faults;
    // Null where the wording is not fixed here; the threads must still agree with the plain read.
    const char* error;
  };
  // With blobs 46 and 3 both bad, threads that begin with the largest meet 46 (1886160 bytes) long
  // before 3 (124880 bytes), yet the error must be that of blob 3. In the last case blob 10
  // decides, although 12 and 47 are bad as well.
  const Case cases[] = {
      {"a wrong digest early", {{2, Fault::WrongDigest}}, "invalid package: blob digest mismatch"},
      {"a wrong digest last", {{47, Fault::WrongDigest}}, "invalid package: blob digest mismatch"},
      {"a corrupt frame early", {{4, Fault::CorruptFrame}}, nullptr},
      {"an unknown codec late", {{45, Fault::UnknownCodec}}, nullptr},
      {"a size understated", {{20, Fault::SizeUnderstated}}, "I/O error: Destination buffer is too small"},
      {"a duplicate", {{30, Fault::DuplicateOfFirst}}, "invalid package: duplicate package blob digest"},
      {"an early small blob before a late large one", {{46, Fault::WrongDigest}, {3, Fault::UnknownCodec}}, nullptr},
      {"three bad, the first a corrupt frame",
       {{40, Fault::UnknownCodec}, {6, Fault::CorruptFrame}, {44, Fault::SizeUnderstated}},
       nullptr},
      {"three bad, the first a duplicate",
       {{47, Fault::CorruptFrame}, {10, Fault::DuplicateOfFirst}, {12, Fault::WrongDigest}},
       "invalid package: duplicate package blob digest"},
  };
  for (const Case& c : cases) {
    PackageWriteOptions options = clean;
    for (const auto& [index, fault] : c.faults) spoil(options, app, index, fault);
    const std::vector<std::uint8_t> bytes = write_package(app, options);
    const std::string alone = outcome(Application::read(bytes));
    // If the spoiled package read without error, the comparisons below would only show that every
    // read misses the fault.
    ASSERT_NE(alone, "read") << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(alone, c.error) << c.what;
    }
    for (const unsigned threads : THREAD_COUNTS) {
      ReadOptions read_options;
      read_options.threads = threads;
      EXPECT_EQ(outcome(Application::read(bytes, read_options)), alone) << c.what << ", " << threads << " threads";
    }
  }
}

TEST(ReadThreads, TheDecodedBytesLimitRefusesTheSamePackages) {
  // Four blobs of 100000, 300000, 200000 and 50000 bytes: 650000 in all.
  const Application app = tiles_on_blobs({100000, 300000, 200000, 50000});
  struct Encoding {
    const char* what;
    PackageWriteOptions options;
  };
  auto zstd = [](std::size_t) { return CODEC_ZSTD; };
  PackageWriteOptions overstated = encoded(app, zstd, [](std::size_t) { return false; });
  // Frames that state no size, the blobs claiming more than they hold: the
  // claims exceed limits that the decoded bytes fit.
  for (std::size_t i = 0; i < app.blobs.size(); ++i) overstated.blobs[i].uncompressed_size = 400000;
  const Encoding encodings[] = {
      {"raw and zstd, stated",
       encoded(
           app, [](std::size_t i) { return i % 2 == 0 ? CODEC_RAW : CODEC_ZSTD; }, [](std::size_t) { return true; })},
      {"zstd, sizes not stated", encoded(app, zstd, [](std::size_t) { return false; })},
      {"zstd, not stated, claiming more", overstated},
  };
  // The running totals are 100000, 400000, 600000 and 650000. The limits sit on these and, for
  // three of them, one byte below, so the read stops at different blobs; 1600000 is the sum of the
  // overstated claims.
  const std::uint64_t limits[] = {0, 99999, 100000, 399999, 400000, 600000, 649999, 650000, 1000000, 1600000};
  for (const Encoding& encoding : encodings) {
    const std::vector<std::uint8_t> bytes = write_package(app, encoding.options);
    for (const std::uint64_t limit : limits) {
      const std::string alone = outcome(Application::read(bytes, ReadOptions{limit}));
      // The sum of the decoded bytes alone decides, whatever the encoding, and a limit equal to
      // the sum is enough.
      EXPECT_EQ(alone == "read", limit >= 650000) << encoding.what << ", limit " << limit << ": " << alone;
      for (const unsigned threads : THREAD_COUNTS) {
        ReadOptions options{limit};
        options.threads = threads;
        EXPECT_EQ(outcome(Application::read(bytes, options)), alone)
            << encoding.what << ", limit " << limit << ", " << threads << " threads";
      }
    }
  }
}

TEST(ReadThreads, BombsStopAtTheLimitOnEveryThread) {
  // Blobs of 4 GiB of zeros in frames that state no size, each claiming a
  // part of the limit: every thread decodes only as far as its claim allows.
  struct Case {
    const char* what;
    std::uint32_t blobs;
    std::uint64_t claim;
    std::uint64_t limit;
    const char* error;
  };
  // Eight claims of 1 MiB fill the limit of 8 MiB exactly. Eight of 4 MiB make 32 MiB, but the
  // first alone is within the limit, so its own claim is what stops it. A claim of 2^40 is beyond
  // the limit by itself, and there the error names the limit instead.
  const Case cases[] = {
      {"eight bombs claiming 1 MiB each, within the limit", 8, 1 << 20, 8 << 20,
       "I/O error: Destination buffer is too small"},
      {"eight bombs claiming 4 MiB each, over the limit", 8, 4 << 20, 8 << 20,
       "I/O error: Destination buffer is too small"},
      {"eight bombs claiming 2^40 each", 8, std::uint64_t{1} << 40, 8 << 20,
       "I/O error: decoded blobs exceed the limit of 8388608 bytes"},
  };
  for (const Case& c : cases) {
    // The size is widened before the shift because 4 GiB does not fit in 32 bits.
    const std::vector<std::uint8_t> bytes = writers::write_zstd_bombs_package(c.blobs, std::uint64_t{4} << 30, c.claim);
    for (const unsigned threads : {1u, 2u, 8u}) {
      ReadOptions options{c.limit};
      options.threads = threads;
      EXPECT_EQ(outcome(Application::read(bytes, options)), c.error) << c.what << ", " << threads << " threads";
    }
  }
}

TEST(ReadThreads, OnlyLeadingBlobsWhoseBoundsFitTheBudgetTogetherAreDecodedAtOnce) {
  // The threads decode only these blobs, each within its bound: together they
  // must never pass the budget, and an unknown codec counts for nothing.
  const std::vector<std::uint8_t> raw(300);
  // The stored bytes are empty because for zstd only the claim counts towards the budget.
  auto zstd = [](std::uint64_t claim) { return detail::EncodedBlob{{}, CODEC_ZSTD, claim}; };
  const detail::EncodedBlob raw_blob{raw, CODEC_RAW, 5};  // a raw blob's claim is not its size
  const detail::EncodedBlob unknown{raw, 9, std::uint64_t{1} << 60};
  const std::uint64_t most = UINT64_MAX;
  struct Case {
    const char* what;
    std::vector<detail::EncodedBlob> blobs;
    std::uint64_t budget;
    std::size_t at_once;
  };
  // The first rows add 100 + 300 + 600 = 1000, which fits, and 100 + 300 + 601 = 1001, which drops
  // the last blob. UINT64_MAX + 1 would wrap to 0 and seem to fit, so the sum must not be allowed
  // to wrap. Counting ends at the first blob that does not fit: after 500, the 600 stops it and
  // the 10 is not considered.
  const Case cases[] = {
      {"all fit exactly", {zstd(100), raw_blob, zstd(600)}, 1000, 3},
      {"the last one byte over", {zstd(100), raw_blob, zstd(601)}, 1000, 2},
      {"the raw blob's bytes count, not its claim", {zstd(700), raw_blob}, 999, 1},
      {"a huge claim first", {zstd(most), zstd(1)}, most, 1},
      {"claims that overflow together", {zstd(most), zstd(1), zstd(0)}, most, 1},
      {"a later claim that would fit alone", {zstd(500), zstd(600), zstd(10)}, 1000, 1},
      {"nothing fits a budget of 0", {zstd(1)}, 0, 0},
      {"empty blobs fit any budget", {zstd(0), zstd(0)}, 0, 2},
      {"an unknown codec", {zstd(1000), unknown, zstd(1)}, 1000, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::leading_blobs_within(c.blobs, c.budget), c.at_once) << c.what;
}

}  // namespace
}  // namespace zor::package
