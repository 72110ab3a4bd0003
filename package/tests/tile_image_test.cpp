/*
 * Turns a tile's segments and blob bytes into the memory image they describe and compares it with
 * images built by hand. The extent test builds its tiles directly; the others go through
 * with_segments, which gives one blob and one tile numbered 4. The example table runs each set of
 * segments through tile_image and then through TileImageSource, which copies pieces without
 * building the whole, so the two must agree byte for byte. The remaining tests fix the errors, the
 * trace event and the refusal of bad segments when validate() was not called first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "fixtures.hpp"
#include "zor/log/capture.hpp"
#include "zor/package/application.hpp"
#include "zor/package/tile_image_source.hpp"

namespace zor::package {
namespace {

using testing::make_blob;
using testing::pattern;

// One blob of 0x100 bytes 1, 2, 3, ... and tile 4 with the given segments.
Application with_segments(std::vector<Segment> segments) {
  // Nothing is validated here, so broken segments can be passed in on purpose. Index 0 is the only
  // blob a segment can name. The byte at offset n is n + 1, and the last one wraps to 0.
  Application app;
  app.blobs.push_back(make_blob(pattern(0x100, 1, 1)));
  app.tiles.push_back(TileImage{4, 0, 0, 0, std::move(segments)});
  return app;
}

std::vector<std::uint8_t> expected_image(
    std::size_t size, std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> parts) {
  // Starting from zeros covers the gaps between segments and the memory beyond their file bytes.
  // Each part must fit within `size`, which is not checked.
  std::vector<std::uint8_t> image(size, 0);
  for (const auto& [at, bytes] : parts)
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  return image;
}

std::vector<std::uint8_t> blob_bytes(std::size_t from, std::size_t count) {
  const auto all = pattern(0x100, 1, 1);
  // `from + count` may be at most 0x100, the length of the pattern.
  return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                   all.begin() + static_cast<std::ptrdiff_t>(from + count));
}

TEST(TileExtent, RunsFromTheLowestSegmentToTheFurthestEnd) {
  struct Row {
    const char* name;
    std::vector<Segment> segments;
    std::optional<TileExtent> extent;
  };
  // Only address and size count, so the segments carry no file bytes. In the second row with two
  // segments the end stays at 0x4c410, because the later segment stops at 0x4c030. In the last row
  // 0xFFFFFFF0 + 0xFFFFFFFF = 0x1FFFFFFEF, so ends and sizes need more than 32 bits.
  const Row rows[] = {
      {"no segments", {}, std::nullopt},
      {"one", {{0x4c010, 0x20, 0, 0, 0, 0}}, TileExtent{0x4c010, 0x20}},
      {"lowest is not first", {{0x4c100, 0x10, 0, 0, 0, 0}, {0x4c010, 0x10, 0, 0, 0, 0}}, TileExtent{0x4c010, 0x100}},
      {"furthest end is not last",
       {{0x4c010, 0x400, 0, 0, 0, 0}, {0x4c020, 0x10, 0, 0, 0, 0}},
       TileExtent{0x4c010, 0x400}},
      {"beyond 4 GiB", {{0xFFFFFFF0, 0x20, 0, 0, 0, 0}}, TileExtent{0xFFFFFFF0, 0x20}},
      {"spanning 4 GiB", {{0, 0x10, 0, 0, 0, 0}, {0xFFFFFFF0, 0xFFFFFFFF, 0, 0, 0, 0}}, TileExtent{0, 0x1FFFFFFEF}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tile_extent(TileImage{4, 0, 0, 0, row.segments}), row.extent) << row.name;
  }
}

TEST(TileImage, Examples) {
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::vector<std::uint8_t> image;
  };
  // Offsets in the image count from the lowest address. With segments at 0x4c010 and 0x4c100 the
  // second lands at 0xf0, and its end at 0x4c120 makes the image 0x110 bytes, whichever is listed
  // first.
  const Case cases[] = {
      {"one segment, all file bytes",
       {Segment{0x4c010, 0x100, 0, 0, 0x100, 0}},
       expected_image(0x100, {{0, blob_bytes(0, 0x100)}})},
      {"one segment, half file bytes",
       {Segment{0x4c010, 0x100, 0, 0, 0x80, 0}},
       expected_image(0x100, {{0, blob_bytes(0, 0x80)}})},
      {"two segments with a gap",
       {Segment{0x4c010, 0x10, 0, 0x20, 0x10, 0}, Segment{0x4c100, 0x20, 0, 0, 0x20, 7}},
       expected_image(0x110, {{0, blob_bytes(0x20, 0x10)}, {0xf0, blob_bytes(0, 0x20)}})},
      {"the same two segments out of order",
       {Segment{0x4c100, 0x20, 0, 0, 0x20, 7}, Segment{0x4c010, 0x10, 0, 0x20, 0x10, 0}},
       expected_image(0x110, {{0, blob_bytes(0x20, 0x10)}, {0xf0, blob_bytes(0, 0x20)}})},
      {"a segment without file bytes still extends the image",
       {Segment{0x4c000, 0x10, 0, 0, 0x10, 0}, Segment{0x4c100, 0x40, 0, 0, 0, 0}},
       expected_image(0x140, {{0, blob_bytes(0, 0x10)}})},
      {"the furthest-reaching segment, not the last, sets the length",
       {Segment{0x4c100, 0x100, 0, 0, 0x4, 0}, Segment{0x4c000, 0x10, 0, 0x10, 0x10, 0}},
       expected_image(0x200, {{0, blob_bytes(0x10, 0x10)}, {0x100, blob_bytes(0, 4)}})},
  };
  for (const auto& c : cases) {
    const Application app = with_segments(c.segments);
    ASSERT_TRUE(app.validate()) << c.what;
    const auto image = app.tile_image(4);
    ASSERT_TRUE(image) << c.what << ": " << image.error().to_string();
    EXPECT_EQ(*image, c.image) << c.what;

    // Any piece read straight from the blobs is that piece of the image, with
    // zeros past its end, whatever the piece's memory held before.
    const auto source = TileImageSource::of(app, app.tiles[0]);
    ASSERT_TRUE(source) << c.what;
    EXPECT_EQ(source->size(), c.image.size()) << c.what;
    // The expected base is searched for because some cases list the lowest segment last.
    EXPECT_EQ(source->load_base(), std::min_element(c.segments.begin(), c.segments.end(), [](auto& a, auto& b) {
                                     return a.address < b.address;
                                   })->address);
    std::vector<std::uint8_t> padded = c.image;
    // The 64 extra zeros let pieces straddle the end of the image, and those of up to 0x33 bytes
    // lie wholly past it.
    padded.resize(c.image.size() + 64, 0);
    for (std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{0x33}, c.image.size()}) {
      // Steps of 3 make pieces start before, on and after segment edges rather than only at round
      // offsets.
      for (std::size_t offset = 0; offset + length <= padded.size(); offset += 3) {
        // The filler is not zero, so a gap that copy() left untouched would show.
        std::vector<std::uint8_t> piece(length, 0xEE);
        source->copy(offset, piece);
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), padded.begin() + static_cast<std::ptrdiff_t>(offset)))
            << c.what << ": " << length << " bytes at " << offset;
      }
    }
  }
}

TEST(TileImage, Errors) {
  const Application app = with_segments({Segment{0x4c010, 0x100, 0, 0, 0x80, 0}});
  // Only tile_image looks a tile up by number; TileImageSource is handed the tile itself, so it
  // has no such error to give.
  EXPECT_EQ(app.tile_image(5).error(), PackageError::invalid("unknown tile 5"));
  const Application empty = with_segments({});
  EXPECT_EQ(empty.tile_image(4).error(), PackageError::invalid("tile has no loadable segments"));
  EXPECT_EQ(TileImageSource::of(empty, empty.tiles[0]).error(), PackageError::invalid("tile has no loadable segments"));
}

TEST(TileImage, TraceEvent) {
  // The sink has to exist before the call whose event it is to catch.
  log::CapturingSink sink;
  ASSERT_TRUE(with_segments({Segment{0x4c010, 0x100, 0, 0, 0x80, 0}}).tile_image(4));
  ASSERT_EQ(sink.events().size(), 1u);
  const auto& event = sink.events()[0];
  EXPECT_EQ(event.level, log::Level::Trace);
  EXPECT_EQ(event.target, "zor_package");
  EXPECT_EQ(event.message, "reconstructing tile image");
  EXPECT_EQ(event.number("physical_tile"), 4u);
  EXPECT_EQ(event.text("load_base"), "0x4c010");
  // This is the size in memory; the segment has only 0x80 file bytes.
  EXPECT_EQ(event.number("image_bytes"), 0x100u);
}

TEST(TileImage, UnvalidatedApplicationsFailSafely) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // In the second row 0xf8 + 0x10 = 0x108 passes the blob's 0x100 bytes. In the third the sum
  // wraps to 0xf and would look in range if added carelessly. The last row would need an image of
  // 0xfefff010 bytes for two segments of 0x10. Both ways to an image must refuse each row before
  // touching memory.
  const std::vector<std::vector<Segment>> unsafe = {
      {Segment{0x4c000, 0x10, 1, 0, 0x10, 0}},                                        // no such blob
      {Segment{0x4c000, 0x10, 0, 0xf8, 0x10, 0}},                                     // past the blob's end
      {Segment{0x4c000, 0x10, 0, huge, 0x10, 0}},                                     // offset wrapping around
      {Segment{0x4c000, 0x10, 0, 0, 0x20, 0}},                                        // more file bytes than memory
      {Segment{0xfffffff0, 0x20, 0, 0, 0x10, 0}},                                     // end wrapping around 32 bits
      {Segment{0x1000, 0x10, 0, 0, 0x10, 0}, Segment{0xff000000, 0x10, 0, 0, 0, 0}},  // 4 GiB apart
  };
  for (const auto& segments : unsafe) {
    const Application app = with_segments(segments);
    const auto image = app.tile_image(4);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), PackageError::invalid("invalid segment on tile 4"));
    EXPECT_EQ(TileImageSource::of(app, app.tiles[0]).error(), PackageError::invalid("invalid segment on tile 4"));
  }
}

}  // namespace
}  // namespace zor::package
