// The secondary loader taken out of a bootloader ELF image, and its installation
// through the emulated hardware autoloader.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/base/bytes.hpp"
#include "zor/driver/loader.hpp"
#include "zor/driver/testing/applications.hpp"
#include "zor/driver/testing/emulated_device_test.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace zor::driver {
namespace {

using emulator::Emulator;
using log::Level;
using testing::pattern;
using writers::ElfSegment;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Fields other than address and bytes keep their defaults; tests that need an odd type or size set
// it afterwards.
ElfSegment segment(std::uint64_t address, std::vector<std::uint8_t> bytes) {
  ElfSegment result;
  result.address = address;
  result.bytes = std::move(bytes);
  return result;
}

class BootloaderTest : public testing::EmulatedDeviceTest {
 protected:
  Result<Loader> create(const std::vector<ElfSegment>& segments) {
    return Loader::create(*device, writers::write_elf_image(segments));
  }
};

// The sizes sit on both sides of the rounding step: 1024 stays as it is while 1025 grows to 2048.
// 4096 is the longest accepted, as 4097 is refused in a later test.
TEST_F(BootloaderTest, TakesTheSegmentAt4C000AndPadsItToWholeKibibytes) {
  struct Row {
    std::size_t bytes;
    std::size_t padded;
  };
  for (const Row row : {Row{1, 1024}, Row{100, 1024}, Row{1024, 1024}, Row{1025, 2048}, Row{4096, 4096}}) {
    SCOPED_TRACE(row.bytes);
    const auto code = pattern(row.bytes, 3);
    auto loader = create({segment(0x4C000, code)});
    ASSERT_TRUE(loader) << loader.error().debug();
    const auto bytes = loader->bootloader();
    ASSERT_EQ(bytes.size(), row.padded);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), bytes.begin()));
    // For 1024 and 4096 bytes there is no padding, so this range is empty and the check holds
    // trivially.
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(row.bytes), bytes.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(BootloaderTest, IgnoresOtherSegmentsAndTheMemorySizeBeyondTheFileBytes) {
  auto code = segment(0x4C000, pattern(200, 1));
  // The memory size claims 64 KiB for 200 file bytes; the expected 1024 bytes show that only the
  // file bytes are counted and padded.
  code.memory_size = 0x10000;
  auto note = segment(0x4C000, pattern(50, 2));
  note.type = writers::ELF_SEGMENT_NOTE;
  auto empty = segment(0x4C000, {});
  empty.memory_size = 0;
  // The wanted segment is placed fourth, behind one at a nearby address, an empty one and a note
  // at the very same address. Taking the first match by address alone would therefore fail.
  auto loader = create({segment(0x4C010, pattern(300, 3)), empty, note, code, segment(0x50000, pattern(64, 4))});
  ASSERT_TRUE(loader) << loader.error().debug();
  const auto expected = pattern(200, 1);
  ASSERT_EQ(loader->bootloader().size(), 1024u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loader->bootloader().begin()));
}

TEST_F(BootloaderTest, RefusesImagesWithoutExactlyOneUsableSegment) {
  auto empty_segment = segment(0x4C000, {});
  empty_segment.memory_size = 0;
  // Differs from the segment above only in its memory size, yet gives another error: with no
  // memory it is ignored as if missing, with memory but no file bytes it is reported as empty.
  auto no_file_bytes = segment(0x4C000, {});
  no_file_bytes.memory_size = 0x400;
  auto beyond_file = segment(0x4C000, pattern(16, 1));
  // The header promises 1 MiB where 16 bytes were supplied. This fails while the ELF is read, so
  // it is checked by error kind below and kept out of the table of exact errors.
  beyond_file.file_size = 0x100000;
  struct Row {
    const char* name;
    std::vector<ElfSegment> segments;
    DriverError error;
  };
  // In the row with two segments the second is 5000 bytes, also over the length limit, and the
  // expected error fixes which complaint wins: the count of segments comes before their length.
  const std::vector<Row> rows = {
      {"no segments", {}, DriverError::invalid("missing bootloader segment")},
      {"only elsewhere", {segment(0x4C010, pattern(10, 1))}, DriverError::invalid("missing bootloader segment")},
      {"only empty", {empty_segment}, DriverError::invalid("missing bootloader segment")},
      {"two",
       {segment(0x4C000, pattern(10, 1)), segment(0x4C000, pattern(5000, 2))},
       DriverError::invalid("multiple bootloader load segments")},
      {"memory without file bytes", {no_file_bytes}, DriverError::invalid("empty bootloader segment")},
      {"too long", {segment(0x4C000, pattern(4097, 1))}, DriverError::invalid("bootloader exceeds descriptor area")},
  };
  for (const Row& row : rows) {
    auto loader = create(row.segments);
    ASSERT_FALSE(loader) << row.name;
    EXPECT_EQ(loader.error(), row.error) << row.name;
  }
  auto loader = create({beyond_file});
  ASSERT_FALSE(loader);
  EXPECT_TRUE(loader.error().is<DriverError::Elf>()) << loader.error().debug();
  // Refusing an image must not touch the device.
  EXPECT_EQ(accesses(), Lines{});
}

// The inputs are no bytes, bytes that are no ELF header, and the four magic bytes alone, which
// pass a check of the magic but leave no header to read.
TEST_F(BootloaderTest, RefusesWhatIsNotAnElfImage) {
  for (const auto& bytes :
       {std::vector<std::uint8_t>{}, pattern(100, 1), std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F'}}) {
    auto loader = Loader::create(*device, bytes);
    ASSERT_FALSE(loader) << bytes.size();
    EXPECT_TRUE(loader.error().is<DriverError::Elf>()) << loader.error().debug();
    EXPECT_TRUE(loader.error().to_string().starts_with("ELF error: ")) << loader.error().to_string();
  }
}

// What install_bootloader writes and reads for `bytes` of bootloader and `tiles`
// tiles, when each start keeps the autoloader busy for two polls.
Lines installation(std::span<const std::uint8_t> bytes, std::size_t tiles) {
  Lines lines = {"store 0x2068 0x0"};
  const std::size_t words = bytes.size() / 4;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t word = bytes::load_le<std::uint32_t>(bytes, 4 * i);
    lines.push_back(fmt::format("store 0x2070 {:#x}", word));
    // The status is polled after each 32 words, or 128 bytes: 8 times for 1 KiB and 32 times for 4
    // KiB. It reads 0 because nothing has been started yet.
    if (i % 32 == 31) lines.push_back("load 0x2068 0x0");
  }
  const std::uint32_t kib = static_cast<std::uint32_t>(bytes.size() / 1024);
  const std::uint32_t first = 0x10013F;
  // The field from bit 9 up holds the last tile's index, not the count: 64 tiles give 63 << 9 |
  // 0x13F = 0x7F3F, and 2048 give 0xFFF3F.
  const std::uint32_t second = static_cast<std::uint32_t>(tiles - 1) << 9 | 0x13F;
  // The same size is placed differently in the two descriptors: 4 KiB gives 0x2001000 here and
  // 0x209C004 for the second start.
  lines.push_back(fmt::format("store 0x206c {:#x}", kib << 10 | 0x2000000));
  lines.push_back(fmt::format("store 0x2068 {:#x}", first));
  // Two polls return the command unchanged, and the third has bit 0x100 cleared, which ends the
  // wait: 0x10013F becomes 0x10003F. The second start may only follow that third load.
  lines.push_back(fmt::format("load 0x2068 {:#x}", first));
  lines.push_back(fmt::format("load 0x2068 {:#x}", first));
  lines.push_back(fmt::format("load 0x2068 {:#x}", first & ~0x100u));
  lines.push_back(fmt::format("store 0x206c {:#x}", kib | 0x209C000));
  lines.push_back(fmt::format("store 0x2068 {:#x}", second));
  lines.push_back(fmt::format("load 0x2068 {:#x}", second));
  lines.push_back(fmt::format("load 0x2068 {:#x}", second));
  lines.push_back(fmt::format("load 0x2068 {:#x}", second & ~0x100u));
  return lines;
}

TEST_F(BootloaderTest, InstallsThroughTheAutoloaderInItsExactSequence) {
  struct Row {
    std::size_t code_bytes;
    std::size_t tiles;
    std::uint32_t second_start;
  };
  // The second start command is spelled out as a number so that it also checks the formula in
  // installation(). The rows cover a padded one-KiB loader and the largest loader with the largest
  // tile count.
  for (const Row row : {Row{100, 64, 0x7F3F}, Row{4096, 2048, 0xFFF3F}}) {
    SCOPED_TRACE(row.code_bytes);
    Emulator emulator;
    // This time produces the two busy polls that installation() lists; another value would change
    // the number of load lines.
    emulator.autoloader().set_busy_time(150us);
    // Hides the fixture's device, so each row installs into a fresh emulator.
    auto device = Device::open(emulator.node_path(), emulator).value_or(nullptr);
    ASSERT_TRUE(device);
    auto loader = Loader::create(*device, writers::write_bootloader_image(pattern(row.code_bytes, 7)));
    ASSERT_TRUE(loader);
    // Dropping the accesses made by opening the device leaves only the installation to compare.
    emulator.clear_log();

    ASSERT_TRUE(loader->install_bootloader(row.tiles));
    EXPECT_EQ(emulator::describe(emulator.log()), installation(loader->bootloader(), row.tiles));
    EXPECT_EQ(emulator.autoloader().start_commands(), (std::vector<std::uint32_t>{0x10013F, row.second_start}));
    const auto taken = emulator.autoloader().bootloader();
    // The four-iterator form also compares the lengths, so a loader cut short would fail.
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), loader->bootloader().begin(), loader->bootloader().end()));
    EXPECT_EQ(emulator.autoloader().tile_count(), row.tiles);
    EXPECT_EQ(emulator.device().stage(), emulator::EmulatedDevice::Stage::SecondaryLoader);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

TEST_F(BootloaderTest, RefusesTileCountsTheStartCommandCannotCarry) {
  auto loader = create({segment(0x4C000, pattern(100, 1))});
  ASSERT_TRUE(loader);
  // Cleared so that the final check on the log counts only what the refused calls did.
  emulator.clear_log();
  // 0 tiles would start tiles up to 0x7fffff (command 0xffffff3f); 2049 sets the descriptor-start bit.
  for (std::size_t tiles : {std::size_t{0}, std::size_t{2049}}) {
    auto installed = loader->install_bootloader(tiles);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), DriverError::invalid(fmt::format("bootloader tile count {} is not 1 to 2048", tiles)));
  }
  EXPECT_EQ(emulator.log().size(), 0u) << "no register may be written";
}

TEST_F(BootloaderTest, AFourKibibyteBootloaderUsesTheDocumentedAddresses) {
  auto loader = create({segment(0x4C000, pattern(4096, 1))});
  ASSERT_TRUE(loader);
  ASSERT_TRUE(loader->install_bootloader(64));
  Lines tail;
  for (const auto& access : emulator.log()) {
    // Leaves out the loads and the code words sent to 0x2070, so five control writes remain. They
    // are compared with plain numbers, independent of the formulas in installation().
    if (access.kind == emulator::Access::Kind::Store && access.offset != 0x2070) tail.push_back(access.describe());
  }
  EXPECT_EQ(tail, (Lines{"store 0x2068 0x0", "store 0x206c 0x2001000", "store 0x2068 0x10013f",
                         "store 0x206c 0x209c004", "store 0x2068 0x7f3f"}));
}

TEST_F(BootloaderTest, LogsTheInstallation) {
  auto loader = create({segment(0x4C000, pattern(2000, 1))});
  ASSERT_TRUE(loader);
  ASSERT_TRUE(loader->install_bootloader(128));
  // Exactly one message is required before the first event is indexed below.
  ASSERT_EQ(events.messages(), Lines{"installing secondary bootloader"});
  const auto& event = events.events()[0];
  EXPECT_EQ(event.level, Level::Debug);
  EXPECT_EQ(event.target, "zor_driver");
  EXPECT_EQ(event.number("tile_count"), 128u);
  // The logged size is the padded one: 2000 bytes of code become 2048.
  EXPECT_EQ(event.number("bootloader_bytes"), 2048u);
}

TEST_F(BootloaderTest, AnAutoloaderThatStaysBusyTimesOutAfterTwoSeconds) {
  emulator.autoloader().stall();
  auto loader = create({segment(0x4C000, pattern(100, 1))});
  ASSERT_TRUE(loader);
  // Time is taken from the emulator's clock, which is what lets the timeout be compared for exact
  // equality.
  const auto started = emulator.now();
  auto installed = loader->install_bootloader(64);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), DriverError::timeout("hardware autoloader"));
  EXPECT_EQ(emulator.now() - started, 2s);
  // The second start command is never written.
  EXPECT_EQ(emulator.autoloader().start_commands(), std::vector<std::uint32_t>{0x10013F});
}

}  // namespace
}  // namespace zor::driver
