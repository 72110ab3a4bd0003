// The tile frame format, the admission of a tile and the layout of a batch in
// the transport buffer, at their boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tile_frame.hpp"
#include "transport.hpp"
#include "zor/base/bytes.hpp"
#include "zor/driver/testing/applications.hpp"

namespace zor::driver {
namespace {

using testing::application_of;
using testing::pattern;
using testing::tile_with_image;

// Header fields and table entries are little-endian 32-bit words, whatever the host's own byte
// order.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return bytes::load_le<std::uint32_t>(bytes, offset);
}

// Compares each byte with the next, so that the 42 MB buffer is checked quickly.
bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  // An empty span passes, which the checks of absent padding rely on. The test for empty must come
  // first: without it bytes[0] would be out of range and size() - 1 would wrap. Only bytes[0]
  // meets `value`; the shifted comparison carries that to the rest.
  return bytes.empty() || (bytes[0] == value && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Checks one frame's header and trailer, and that its payload is `payload` followed by zeros.
void expect_frame(std::span<const std::uint8_t> frame, std::uint32_t index, std::uint32_t tile, bool last,
                  std::span<const std::uint8_t> payload) {
  // A frame is 16 header bytes, 992 of payload and 16 of trailer. A failed ASSERT leaves only this
  // helper, so the slicing below is skipped while the calling test goes on.
  ASSERT_EQ(frame.size(), 1024u);
  EXPECT_EQ(u32_at(frame, 0), index);
  EXPECT_EQ(u32_at(frame, 4), tile);
  // The literal has seven hex digits: the last frame carries bit 27, not bit 31.
  EXPECT_EQ(u32_at(frame, 8), last ? 0x8000000u : 0u);
  EXPECT_EQ(u32_at(frame, 12), 0u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 16));
  // `payload` may hold at most 992 bytes, or this length wraps. At exactly 992 the span is empty
  // and passes.
  EXPECT_TRUE(all_bytes(frame.subspan(16 + payload.size(), 992 - payload.size()), 0));
  EXPECT_TRUE(all_bytes(frame.subspan(1008), 0xFF));
}

TEST(FrameTile, OneByteMakesOneLastFrame) {
  const std::vector<std::uint8_t> image = {0xA5};
  auto framed = frame_tile(77, image);
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->size(), 1024u);
  expect_frame(*framed, 0, 77, true, image);
}

TEST(FrameTile, CutsTheImageIntoPayloadsOf992Bytes) {
  struct Row {
    std::size_t image_bytes;
    std::size_t frames;
  };
  // The rows sit on both sides of a payload boundary: 1984 bytes fill two frames, 1985 need a
  // third that carries a single byte. The last row is the longest image that admit_tile accepts.
  for (const Row row : {Row{992, 1}, Row{993, 2}, Row{1984, 2}, Row{1985, 3}, Row{643 * 992, 643}}) {
    SCOPED_TRACE(row.image_bytes);
    const auto image = pattern(row.image_bytes, 5);
    auto framed = frame_tile(0xFFFFFFFF, image);
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), row.frames * 1024);
    for (std::size_t f = 0; f < row.frames; ++f) {
      const std::size_t start = f * 992;
      const std::size_t length = std::min<std::size_t>(992, row.image_bytes - start);
      expect_frame(std::span(*framed).subspan(f * 1024, 1024), static_cast<std::uint32_t>(f), 0xFFFFFFFF,
                   f + 1 == row.frames, std::span(image).subspan(start, length));
    }
  }
}

TEST(FrameTile, RefusesAnEmptyImage) {
  auto framed = frame_tile(1, {});
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error(), DriverError::invalid("cannot frame empty tile image"));
}

TEST(AdmitTile, PadsShortImagesToTheMinimumLength) {
  // 0x4133 gains one byte of padding, 0x4134 none, and 0x4135 is past the minimum and keeps its
  // length.
  for (std::size_t length : {std::size_t{1}, std::size_t{0x4133}, std::size_t{0x4134}, std::size_t{0x4135}}) {
    SCOPED_TRACE(length);
    const auto application = application_of(1, length);
    auto image = admit_tile(application, application.tiles[0]);
    ASSERT_TRUE(image);
    const auto rebuilt = application.tile_image(0);
    ASSERT_EQ(image->size(), std::max<std::size_t>(length, 0x4134));
    EXPECT_TRUE(std::equal(rebuilt->begin(), rebuilt->end(), image->begin()));
    EXPECT_TRUE(all_bytes(std::span(*image).subspan(rebuilt->size()), 0));
  }
}

TEST(AdmitTile, AcceptsUpTo643Frames) {
  const auto fits = application_of(1, 643 * 992);
  auto image = admit_tile(fits, fits.tiles[0]);
  ASSERT_TRUE(image);
  EXPECT_EQ(frame::frame_count(image->size()), 643u);

  auto too_long = application_of(1, 643 * 992 + 1);
  // Renumbered so that the message can be seen to name the physical tile, not its position 0 in
  // the list.
  too_long.tiles[0].physical_tile = 12;
  auto refused = admit_tile(too_long, too_long.tiles[0]);
  ASSERT_FALSE(refused);
  // 643 * 992 is 0x9bba0, and 0x4c010 + 0x9bba0 = 0xe7bb0, the limit in the message. One byte more
  // already needs frame 644.
  EXPECT_EQ(refused.error(), DriverError::invalid("tile 12 application image needs 644 frames, but the secondary "
                                                  "loader accepts at most 643; image ends beyond 0xe7bb0"));
}

TEST(AdmitTile, TheLowestSegmentMustStartAtTheSecondaryLoaderAddress) {
  package::Application application;
  auto below = tile_with_image(application, 4, pattern(64, 4));
  // Sixteen bytes below the required 0x4c010. The message prints the start it found in decimal, so
  // 0x4C000 shows up as 311296.
  below.segments[0].address = 0x4C000;
  auto no_segments = tile_with_image(application, 5, pattern(64, 5));
  no_segments.segments.clear();
  // Segments out of order: the lowest one decides.
  auto two_segments = tile_with_image(application, 6, pattern(64, 6));
  // The copy put in front moves to 0x4C100 and the original, now second, stays at 0x4c010. A check
  // of the first segment instead of the lowest would refuse this tile.
  two_segments.segments.insert(two_segments.segments.begin(), two_segments.segments[0]);
  two_segments.segments[0].address = 0x4C100;
  application.tiles = {below, no_segments, two_segments};

  auto refused = admit_tile(application, application.tiles[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            DriverError::invalid("tile 4 begins at Some(311296), not secondary-loader address 0x4c010"));
  refused = admit_tile(application, application.tiles[1]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DriverError::invalid("tile 5 begins at None, not secondary-loader address 0x4c010"));
  EXPECT_TRUE(admit_tile(application, application.tiles[2]));
}

TEST(AdmitTile, AnImageThatCannotBeRebuiltIsAPackageError) {
  auto application = application_of(1, 100);
  // The address is left alone, so the start check has nothing to refuse and the failure comes from
  // rebuilding the image. It must keep its own Package type, which the test checks before the
  // text.
  application.tiles[0].segments[0].blob = 9;
  auto refused = admit_tile(application, application.tiles[0]);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<DriverError::Package>());
  EXPECT_EQ(refused.error().to_string(), "package error: invalid package: invalid segment on tile 0");
}

class TransportLayoutTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `memory` must stay above the `layout` that is
  // constructed over it. GoogleTest makes a new fixture for each test, so each one starts from
  // zeros.
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(transport::BYTES, 0);
  TransportLayout layout{memory};
};

TEST_F(TransportLayoutTest, PlacesTheFramesOfEachTileBackToBackAfterTheTable) {
  layout.begin_batch();
  // 0x4134 bytes need 17 frames, which is 17 * 1024 = 0x4400 bytes a tile. 64 tiles from 0x1000 on
  // end at 0x111000, the 1118208 expected below.
  for (std::uint32_t k = 0; k < 64; ++k) ASSERT_TRUE(layout.place(k, 1000 + k, pattern(0x4134, k)));
  layout.finish_batch();
  EXPECT_EQ(layout.used(), 1118208u);
  for (std::uint32_t k = 0; k < 64; ++k) {
    // An entry is 8 bytes: the offset of the tile's first frame from the start of the buffer, then
    // its frame count.
    EXPECT_EQ(u32_at(memory, 8 * k), 0x1000 + k * 0x4400);
    EXPECT_EQ(u32_at(memory, 8 * k + 4), 17u);
  }
  // 64 entries of 8 bytes end at 0x200; the rest of the space up to the first frame at 0x1000 must
  // stay zero.
  EXPECT_TRUE(all_bytes(std::span(memory).subspan(0x200, 0xE00), 0));
  // Framed in place, byte for byte what frame_tile gives.
  auto framed = frame_tile(1063, pattern(0x4134, 63));
  ASSERT_TRUE(framed);
  EXPECT_TRUE(std::equal(framed->begin(), framed->end(), memory.begin() + 0x1000 + 63 * 0x4400));
  EXPECT_TRUE(all_bytes(std::span(memory).subspan(layout.used()), 0));
}

TEST_F(TransportLayoutTest, AShorterBatchLeavesNothingOfTheLongerOneBefore) {
  layout.begin_batch();
  // 50000 bytes make 51 frames a tile, so this batch reaches far beyond the single frame of the
  // next one.
  for (std::uint32_t k = 0; k < 64; ++k) ASSERT_TRUE(layout.place(k, k, pattern(50000, k)));
  layout.finish_batch();
  layout.begin_batch();
  // The entry is the place within this batch and starts again at 0, while the tile number goes
  // only into the frames.
  ASSERT_TRUE(layout.place(0, 64, pattern(10, 64)));
  layout.finish_batch();

  EXPECT_EQ(layout.used(), 0x1000u + 1024);
  EXPECT_EQ(u32_at(memory, 0), 0x1000u);
  EXPECT_EQ(u32_at(memory, 4), 1u);
  // Entries 1 to 63 of the earlier batch are gone, and so are its frames.
  EXPECT_TRUE(all_bytes(std::span(memory).subspan(8, 0x1000 - 8), 0));
  EXPECT_TRUE(all_bytes(std::span(memory).subspan(0x1400), 0));
}

TEST_F(TransportLayoutTest, TheExecuteSentinelFillsEverythingAndIsClearedBeforeAnotherBatch) {
  // The fill covers the table as well, so the next batch has to clear even the entries it never
  // places.
  layout.fill_execute_sentinel();
  EXPECT_TRUE(all_bytes(memory, 0xFF));
  layout.begin_batch();
  ASSERT_TRUE(layout.place(0, 1, pattern(1, 1)));
  layout.finish_batch();
  EXPECT_TRUE(all_bytes(std::span(memory).subspan(8, 0x1000 - 8), 0));
  EXPECT_TRUE(all_bytes(std::span(memory).subspan(0x1400), 0));
}

TEST(TransportLayout, FramingStraightFromTheBlobsEqualsFramingTheImage) {
  package::Application application = application_of(5, [](std::uint32_t t) {
    // Indexed by tile, 0 to 4. The first two are padded to 0x4134, the third is just past that,
    // the fourth ends seven bytes into its 21st frame and the last fills all 643 frames.
    const std::size_t lengths[] = {1, 0x4133, 0x4135, 992 * 20 + 7, 643 * 992};
    return lengths[t];
  });
  // Two segments: file bytes from a blob's middle, a gap, bytes that are only memory.
  auto split = tile_with_image(application, 5, pattern(3000, 5));
  package::Segment later = split.segments[0];
  // The first segment ends at 3000, so 2000 bytes of gap come before this one. Its file bytes are
  // 100 to 2100 of the new blob, up to the blob's very end, and the other 38000 bytes of its
  // memory have no file data.
  later.address += 5000;
  later.memory_size = 40000;
  later.file_size = 2000;
  later.blob = testing::add_blob(application, pattern(2100, 6));
  later.blob_offset = 100;
  split.segments.push_back(later);
  application.tiles.push_back(split);

  // Both layouts frame a batch of long images first, so the second batch's
  // frames land on memory that held other data.
  std::vector<std::uint8_t> from_images(0x1000 + (1 << 20), 0);
  std::vector<std::uint8_t> from_blobs(from_images.size(), 0);
  TransportLayout image_layout(from_images);
  TransportLayout blob_layout(from_blobs);
  // The numbers index application.tiles. The first batch takes 643 + 21 = 664 of the 1024 frames
  // that fit.
  for (const auto& order : {std::vector<std::size_t>{4, 3}, std::vector<std::size_t>{0, 5, 1, 2, 3}}) {
    image_layout.begin_batch();
    blob_layout.begin_batch();
    for (std::size_t entry = 0; entry < order.size(); ++entry) {
      const auto& tile = application.tiles[order[entry]];
      auto image = admit_tile(application, tile);
      ASSERT_TRUE(image) << image.error().to_string();
      ASSERT_TRUE(image_layout.place(entry, tile.physical_tile, *image));
      auto admitted = admit_tile_source(application, tile);
      ASSERT_TRUE(admitted) << admitted.error().to_string();
      // The admitted length counts the padding: tile 0 has one byte of its own and reports 0x4134.
      EXPECT_EQ(admitted->image_bytes, image->size());
      ASSERT_TRUE(blob_layout.place(entry, tile.physical_tile, *admitted));
    }
    image_layout.finish_batch();
    blob_layout.finish_batch();
    EXPECT_EQ(blob_layout.used(), image_layout.used());
    // This compares the table, the frames and the unused tail. Comparing inside EXPECT_TRUE keeps
    // a mismatch from printing both buffers.
    EXPECT_TRUE(from_blobs == from_images) << "after a batch of " << order.size();
  }
}

TEST(TransportLayout, RefusesATileThatWouldEndBeyondTheBuffer) {
  // Room for the table area and exactly two frames, both taken by the first tile, so even a
  // one-byte tile no longer fits.
  std::vector<std::uint8_t> memory(0x1000 + 2048, 0);
  TransportLayout layout(memory);
  layout.begin_batch();
  ASSERT_TRUE(layout.place(0, 1, pattern(992 * 2, 1)));
  auto placed = layout.place(1, 2, pattern(1, 2));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), DriverError::invalid("tile batch exceeds transport"));
  EXPECT_EQ(u32_at(memory, 8), 0u);  // the refused tile left no entry
}

TEST_F(TransportLayoutTest, AnEntryPastTheBatchIsRefusedAndTouchesNothing) {
  layout.begin_batch();
  ASSERT_TRUE(layout.place(0, 1, pattern(992, 1)));
  const std::vector<std::uint8_t> before = memory;
  // Entry 512 would have landed on tile 0's first frame.
  for (std::size_t entry : {64u, 512u}) {
    auto placed = layout.place(entry, 2, pattern(992, 2));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(),
              DriverError::invalid(fmt::format("transport table entry {} beyond the 64 of a batch", entry)));
  }
  EXPECT_TRUE(memory == before);
  // A refused entry must not advance the end of the batch either.
  EXPECT_EQ(layout.used(), 0x1000u + 1024);
}

TEST(WriteFrames, RefusesAnOutputOfTheWrongSize) {
  const auto image = pattern(993, 1);  // two frames
  // Nothing, a frame short, a byte short, a byte over and a frame over: the size must match
  // exactly, so a larger buffer is refused too.
  for (std::size_t size : {0u, 1024u, 2047u, 2049u, 3072u}) {
    std::vector<std::uint8_t> out(size, 0xAB);
    auto written = frame::write_frames(5, image, out);
    ASSERT_FALSE(written) << size;
    EXPECT_EQ(written.error(), DriverError::invalid(fmt::format("2 frames need 2048 bytes, not {}", size)));
    // The filler is intact only if the size is checked before the first frame is written.
    EXPECT_TRUE(all_bytes(out, 0xAB));
  }
  std::vector<std::uint8_t> out(2048);
  EXPECT_TRUE(frame::write_frames(5, image, out));
  // An empty image is reported as such, ahead of any complaint about the output size.
  EXPECT_EQ(frame::write_frames(5, {}, out).error(), DriverError::invalid("cannot frame empty tile image"));
}

}  // namespace
}  // namespace zor::driver
