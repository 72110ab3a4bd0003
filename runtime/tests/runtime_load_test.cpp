// Runtime::load against the emulated device: a package written to bytes, read
// back and loaded whole; and the device configuration writes that follow a
// load, which only a successful load applies.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/testing/applications.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/device_config_file.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::runtime {
namespace {

using driver::DriverError;
using driver::testing::add_blob;
using driver::testing::application_of;
using driver::testing::holds_image;
using driver::testing::pattern;
using emulator::Access;
using emulator::Emulator;
using Lines = std::vector<std::string>;

// Fixture with a Runtime already open on an emulated device. The access log is emptied after the
// open, so what a test finds in it comes from its own load.
class RuntimeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<package::DeviceConfigWrite> configuration = {{0x2000, 0x12345}};
    auto opened = Runtime::open(emulator.node_path(), writers::write_device_config(configuration), emulator);
    ASSERT_TRUE(opened) << opened.error().debug();
    // Runtime::open returns a result, so the value is moved out of it into the optional, which is
    // empty until this point.
    runtime.emplace(std::move(*opened));
    emulator.clear_log();
  }
  const std::vector<std::uint8_t> bootloader = writers::write_bootloader_image(pattern(512, 8));
  // Stores after the transport buffer was detached: what Runtime::load adds to the load.
  Lines stores_after_the_load() const {
    // The flag is set by the detach request and never reset, so stores made during the load itself
    // are left out. A load that never detaches its buffer gives an empty list.
    Lines lines;
    bool detached = false;
    for (const Access& access : emulator.log()) {
      if (access.kind == Access::Kind::Ioctl && access.request == emulator::requests::DETACH_BUFFER) detached = true;
      if (detached && access.kind == Access::Kind::Store) lines.push_back(access.describe());
    }
    return lines;
  }

  // Declared before the runtime so that it is destroyed after it: closing the runtime still makes
  // calls on the emulator.
  Emulator emulator;
  std::optional<Runtime> runtime;
};

TEST_F(RuntimeLoadTest, AppliesTheConfigurationWritesInListOrderAfterTheLoad) {
  auto application = application_of(64);
  // The offsets are deliberately out of numeric order, so applying them sorted would fail the
  // comparison below.
  application.device_config_writes = {{0x4000, 1}, {0x100, 2}, {0x3044, 0x801}};
  auto loaded = runtime->load(application, bootloader, 0);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(stores_after_the_load(), (Lines{"store 0x4000 0x1", "store 0x100 0x2", "store 0x3044 0x801"}));
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(RuntimeLoadTest, AppliesNoConfigurationWriteWhenTheLoadFails) {
  auto application = application_of(64);
  application.device_config_writes = {{0x4000, 1}};
  // Batch 0 never completes: register 0x302c still reads 1 where the driver waits for 0, and the
  // load ends in the timeout expected below.
  emulator.secondary_loader().stall_from(0);
  auto loaded = runtime->load(application, bootloader, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().debug(),
            "Driver(Timeout(\"bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1\"))");
  // Scans the whole log and not just the part after the detach, because a failed load must not
  // touch 0x4000 at any point.
  for (const Access& access : emulator.log()) EXPECT_NE(access.offset, 0x4000u);
}

TEST_F(RuntimeLoadTest, StopsAtTheFirstRefusedConfigurationWrite) {
  auto application = application_of(64);
  // The refused offset sits between two good ones. The first write has already reached the device
  // and stays there; the third is never attempted.
  application.device_config_writes = {{0x100, 1}, {0x80000, 2}, {0x104, 3}};
  auto loaded = runtime->load(application, bootloader, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), RuntimeError(DriverError::invalid("configuration offset 0x80000")));
  EXPECT_EQ(stores_after_the_load(), Lines{"store 0x100 0x1"});
}

TEST_F(RuntimeLoadTest, ABadBootloaderImageStopsBeforeTheDeviceIsTouched) {
  // An ELF image written from an empty list has no segment to boot from. SetUp cleared the log, so
  // a size of 0 proves that the image is checked before any device access.
  auto loaded = runtime->load(application_of(64), writers::write_elf_image({}), 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), RuntimeError(DriverError::invalid("missing bootloader segment")));
  EXPECT_EQ(emulator.log().size(), 0u);
}

// Uses the load overload that takes no final mark. Tiles go out in batches of 64, so 128 tiles
// make two batches, and a start-up mark of 0 gives a start mark of 2. With a start-up mark of 7
// the same two batches end in 7.
TEST(RuntimeLoadStartMark, WithoutAFinalMarkTheApplicationStartsWithItsOwnStartupMark) {
  struct Row {
    std::size_t tiles;
    std::uint32_t startup_mark;
    std::uint32_t start_mark;  // posted at the end of the load
  };
  // A start-up mark of 0 asks for none of its own: the batch count, as an explicit 0 does.
  for (const Row& row : {Row{64, 0x2A, 0x2A}, Row{128, 7, 7}, Row{128, 0, 2}}) {
    SCOPED_TRACE(fmt::format("{} tiles, start-up mark {}", row.tiles, row.startup_mark));
    // A new emulator for each row keeps the start mark and the violations of one load out of the
    // next.
    Emulator emulator;
    auto runtime = Runtime::open(emulator.node_path(), writers::write_device_config({}), emulator);
    ASSERT_TRUE(runtime) << runtime.error().debug();
    auto application = application_of(row.tiles);
    application.host_exchange.startup_mark = row.startup_mark;
    auto loaded = runtime->load(application, writers::write_bootloader_image(pattern(512, 8)));
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(emulator.secondary_loader().start_mark(), row.start_mark);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

TEST(RuntimeLoadPrepared, TransportMemoryPreparedBeforeTheReadAndTheOpenServesTheLoad) {
  // The shortest cold start: the memory first, then the package, the device, the load.
  struct Row {
    const char* what;
    // Empty selects the overload without a final mark; a value is passed on and takes precedence
    // over the application's start-up mark.
    std::optional<std::uint32_t> final_mark;
    std::uint32_t start_mark;
  };
  for (const Row& row : {Row{"its own start-up mark", std::nullopt, 0x2A}, Row{"a final mark", 5, 5}}) {
    SCOPED_TRACE(row.what);
    Emulator emulator;
    // Prepared from the emulator alone, before a runtime exists. It is moved into the load, so
    // every row has to prepare its own.
    auto memory = driver::TransportMemory::prepare(emulator);
    ASSERT_TRUE(memory) << memory.error().debug();
    auto written = application_of(128);
    written.host_exchange.startup_mark = 0x2A;
    written.device_config_writes = {{0x4000, 1}};
    // The load gets the application read back from the written package, so the start-up mark and
    // the configuration write must survive the round trip to take effect.
    auto application = package::Application::read(writers::write_package(written));
    ASSERT_TRUE(application) << application.error().debug();
    auto runtime = Runtime::open(emulator.node_path(), writers::write_device_config({}), emulator);
    ASSERT_TRUE(runtime) << runtime.error().debug();

    const auto bootloader = writers::write_bootloader_image(pattern(512, 8));
    // Both rows carry the start-up mark 0x2A. The first load ends with it, the second with its
    // final mark 5. Only one branch runs, so the memory is moved from once.
    auto loaded = row.final_mark ? runtime->load(*application, bootloader, *row.final_mark, std::move(*memory))
                                 : runtime->load(*application, bootloader, std::move(*memory));
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(emulator.secondary_loader().start_mark(), row.start_mark);
    for (const package::TileImage& tile : application->tiles) {
      auto image = application->tile_image(tile.physical_tile);
      ASSERT_TRUE(image);
      EXPECT_TRUE(holds_image(emulator.device().tile_memory(tile.physical_tile), *image));
    }
    EXPECT_EQ(emulator.device().reg(0x4000), 1u);
    // Checked while the runtime is still open: the load itself must have released the transport
    // mapping it was handed, without waiting for the device to close.
    EXPECT_EQ(emulator.buffer_mappings(), 0u);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

// 2048 tiles whose images differ in length, in layout and in where their bytes
// come from: one or several segments, gaps and zero-filled tails, bytes from a
// shared blob at various offsets or from a blob of their own, lengths from one
// byte to the largest the secondary loader takes. Physical tile numbers are
// not in list order.
package::Application varied_application() {
  package::Application application;
  // One blob of 1,048,576 bytes that five of the six kinds of tile take their bytes from.
  const std::size_t shared = add_blob(application, pattern(1 << 20, 2048));
  for (std::uint32_t position = 0; position < 2048; ++position) {
    package::TileImage tile;
    // 769 is odd and so shares no factor with 2048, which makes this a permutation: each physical
    // tile appears exactly once. Positions 1, 2 and 3 become tiles 769, 1538 and 259.
    tile.physical_tile = (position * 769) % 2048;
    const std::uint32_t kind = position % 6;
    // Appends to the current tile through a reference, so it must not be called once the tile has
    // been moved into the application. Segments keep the order of the calls.
    auto segment_at = [&](std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size, std::size_t blob,
                          std::uint64_t offset) {
      package::Segment segment;
      segment.address = address;
      segment.memory_size = memory_size;
      segment.file_size = file_size;
      segment.blob = blob;
      segment.blob_offset = offset;
      tile.segments.push_back(segment);
    };
    // Keeps every read inside the shared blob: the offset stays below 978,576 and no segment takes
    // more than 65,536 bytes from it. Position 239 gives 979,661, which wraps to 1,085.
    const std::uint64_t offset = (position * 4099u) % ((1 << 20) - 70000);
    if (kind == 0) {
      // Position 0 gives the shortest image, a single byte.
      segment_at(0x4C010, 1 + position % 977, 1 + position % 977, shared, offset);
    } else if (kind == 1) {
      // Code, a gap, then data with a zero-filled tail; listed highest first.
      segment_at(0x4C010 + 0x9000, 3000 + position, 1000 + position, shared, offset + 7);
      // This segment ends at most 0x203F bytes after its start, well short of the other one at
      // 0x9000, so a gap always remains. The other segment has 2000 more bytes of memory than of
      // file, which form its zero-filled tail.
      segment_at(0x4C010, 0x2000 + position % 64, 0x2000 + position % 64, shared, offset);
    } else if (kind == 2) {
      // The blob is exactly as long as the segment, so its last byte is also the last one loaded.
      const std::size_t own = add_blob(application, pattern(20000 + position, position));
      segment_at(0x4C010, 20000 + position, 20000 + position, own, 0);
    } else if (kind == 3) {
      // Only zero-filled memory beyond a few file bytes.
      segment_at(0x4C010, 50000, 3, shared, offset);
    } else if (kind == 4) {
      segment_at(0x4C010, 0x4134, 0x4134, shared, offset);
    } else {
      // Every position with remainder 5 modulo 30 also has remainder 5 modulo 6, so all of them
      // reach this branch: 5, 35, 65 and so on get 637,856 bytes. Position 11 gets 60,011.
      const std::uint32_t length = position % 30 == 5 ? 643 * 992 : 60000 + position;
      // The cap affects only the longest images, leaving 572,320 bytes of zero fill after the file
      // bytes. The others stay below 65,536 and come wholly from the blob.
      segment_at(0x4C010, length, std::min<std::uint32_t>(length, 65536), shared, offset);
    }
    application.tiles.push_back(std::move(tile));
  }
  return application;
}

TEST(RuntimeLoadPackage, LoadsAWrittenPackageOf2048VariedTilesOntoTheDevice) {
  const auto written = varied_application();
  // Checks the generated application first, so a mistake in the generator is not taken for a fault
  // in the writer or the load.
  ASSERT_TRUE(written.validate());
  writers::PackageWriteOptions options;
  options.default_codec = writers::CODEC_ZSTD;
  auto application = package::Application::read(writers::write_package(written, options));
  ASSERT_TRUE(application) << application.error().debug();

  Emulator emulator;
  auto runtime = Runtime::open(emulator.node_path(), writers::write_device_config({}), emulator);
  ASSERT_TRUE(runtime) << runtime.error().debug();
  auto loaded = runtime->load(*application, writers::write_bootloader_image(pattern(3000, 1)), 0);
  ASSERT_TRUE(loaded) << loaded.error().debug();

  // 2048 tiles in batches of 64 make 32 batches. The final mark passed to the load is 0, so the
  // start mark is that same count.
  EXPECT_EQ(emulator.secondary_loader().batches().size(), 32u);
  EXPECT_EQ(emulator.secondary_loader().start_mark(), 32u);
  EXPECT_EQ(emulator.device().written_tiles().size(), 2048u);
  for (const package::TileImage& tile : application->tiles) {
    auto image = application->tile_image(tile.physical_tile);
    ASSERT_TRUE(image);
    // An assertion rather than an expectation, so that a broken load stops at the first wrong tile
    // instead of reporting up to 2048 of them.
    ASSERT_TRUE(holds_image(emulator.device().tile_memory(tile.physical_tile), *image))
        << "tile " << tile.physical_tile;
  }
  EXPECT_EQ(emulator.violations(), Lines{});
}

}  // namespace
}  // namespace zor::runtime
