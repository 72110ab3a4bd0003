// The whole load against the emulated device: what ends up in tile memory, the
// register and request sequence, the marks, the events, and every way a load
// fails together with what it leaves behind.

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
#include "zor/driver/testing/forwarding_platform.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/log/capture.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace zor::driver {
namespace {

using emulator::Access;
using emulator::Emulator;
using log::Level;
using testing::application_of;
using testing::holds_image;
using testing::pattern;
using Lines = std::vector<std::string>;

// Runs Loader::load against an emulated device and checks what it leaves behind: tile memory, the
// ordered access log, the posted marks, the logged events and the final register state. A load
// installs the bootloader, attaches one transport buffer, hands over the tiles in batches of 64 by
// posting a mark and waiting for it to clear, then hands over an execute sentinel and finally
// posts the start mark. The LoadTest fixture turns the log into lists of text that are compared
// whole. Failure tests arm a stall or a fault before they call load, and two tests build their own
// emulator instead of using the fixture's.
constexpr std::uint32_t CCSR_BEFORE = 0xFFFFFFFF;

Lines repeated(std::size_t count, const std::string& line) { return Lines(count, line); }
// Lets a braced list of strings be appended directly to an expected sequence. The two arguments
// must be different vectors, because insert may not copy a range out of the vector it is growing.
Lines& operator+=(Lines& lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The state the exchange-buffer guard must leave: operational values and the saved CCSR.
Lines restored_registers() {
  // The order has to match the offsets read by guarded_registers: eight registers from 0x5404 to
  // 0x7004, eight from 0x1B804 to 0x1D404, then 0x2000, which makes 17 lines.
  Lines lines = repeated(8, "0x2");
  lines += repeated(8, "0x20820a");
  lines.push_back(fmt::format("{:#x}", CCSR_BEFORE));
  return lines;
}

class LoadTest : public testing::EmulatedDeviceTest {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    // With all bits set beforehand, a bit that the load clears and fails to put back shows up in
    // the comparison at the end.
    emulator.device().set_reg(0x2000, CCSR_BEFORE);
  }

  // Makes a new Loader for each call, so two loads in one test share only the device. A final mark
  // of 0 leaves the choice of the start mark to the loader.
  Result<> load(const package::Application& application, std::uint32_t final_mark = 0) {
    auto loader = Loader::create(*device, writers::write_bootloader_image(pattern(100, 99)));
    EXPECT_TRUE(loader) << loader.error().debug();
    return loader->load(application, final_mark);
  }

  // Stores and requests in order, with the CCSR reads; polling reads left out.
  Lines protocol() const {
    Lines lines;
    for (const Access& access : emulator.log()) {
      // How many polling reads occur depends on timing, so they would make the sequence fragile.
      // Reads of 0x2000 stay because their place among the stores matters: the old value must be
      // read before it is changed.
      if (access.kind == Access::Kind::Load && access.offset != 0x2000) continue;
      lines.push_back(access.describe());
    }
    return lines;
  }
  // Collects the values stored to the mark register in order and with repeats, so the length of
  // the list tells how many hand-overs the load reached before it ended.
  Lines marks_posted() const {
    Lines lines;
    for (const Access& access : emulator.log()) {
      if (access.kind == Access::Kind::Store && access.offset == 0x302C)
        lines.push_back(fmt::format("{:#x}", access.value));
    }
    return lines;
  }
  Lines guarded_registers() {
    Lines lines;
    for (std::uint32_t offset : {0x5404u, 0x5804u, 0x5C04u, 0x6004u, 0x6404u, 0x6804u, 0x6C04u, 0x7004u, 0x1B804u,
                                 0x1BC04u, 0x1C004u, 0x1C404u, 0x1C804u, 0x1CC04u, 0x1D004u, 0x1D404u, 0x2000u}) {
      lines.push_back(fmt::format("{:#x}", emulator.device().reg(offset)));
    }
    return lines;
  }
  // After any load: registers restored, index 0 detached, the transport buffer unmapped.
  void expect_cleaned_up() {
    // Holds after failed loads as well as successful ones, provided the load got as far as
    // changing the guarded registers; a load that stops earlier leaves them as they were.
    EXPECT_EQ(guarded_registers(), restored_registers());
    EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
    EXPECT_EQ(emulator.buffer_mappings(), 0u);
  }
  void expect_every_tile_loaded(const package::Application& application) {
    for (const package::TileImage& tile : application.tiles) {
      auto image = application.tile_image(tile.physical_tile);
      // A failed ASSERT returns from this helper only, and the calling test carries on with its
      // next check.
      ASSERT_TRUE(image);
      EXPECT_TRUE(holds_image(emulator.device().tile_memory(tile.physical_tile), *image))
          << "tile " << tile.physical_tile;
    }
  }
};

// One row of the full-load test. The start mark is kept as hexadecimal text, the form in which
// marks_posted reports it. With final mark 0 the expected start mark is the number of batches, 1
// for 64 tiles and 2 for 128; a nonzero final mark is expected unchanged.
struct FullLoad {
  std::size_t tiles;
  std::uint32_t final_mark;
  std::string start_mark;
};

class FullLoadTest : public LoadTest, public ::testing::WithParamInterface<FullLoad> {};

TEST_P(FullLoadTest, PutsEveryTileImageOnTheDeviceAndStartsIt) {
  const FullLoad& param = GetParam();
  // Images of every length class: one byte, below and at the padding length, several frames, the frame limit.
  const std::vector<std::size_t> lengths = {1, 0x4133, 0x4134, 0x4135, 20000, 100000, 643 * 992};
  // The seven lengths repeat over the tiles: tile 0 has one byte, tile 6 has 643 * 992 = 637856
  // bytes and tile 7 has one byte again. Each batch of 64 therefore mixes short and long images.
  const auto application = application_of(param.tiles, [&](std::uint32_t t) { return lengths[t % lengths.size()]; });

  auto loaded = load(application, param.final_mark);
  ASSERT_TRUE(loaded) << loaded.error().debug();

  expect_every_tile_loaded(application);
  const std::size_t batches = param.tiles / 64;
  // Each batch posts one mark and the execute sentinel one more, followed by the start mark. For
  // 128 tiles and final mark 7 the list is 0x1, 0x1, 0x1, 0x7.
  Lines marks = repeated(batches + 1, "0x1");
  marks.push_back(param.start_mark);
  EXPECT_EQ(marks_posted(), marks);
  EXPECT_EQ(emulator.secondary_loader().batches().size(), batches);
  EXPECT_TRUE(emulator.secondary_loader().executed());
  EXPECT_EQ(emulator.secondary_loader().start_mark(), std::stoul(param.start_mark, nullptr, 16));
  EXPECT_EQ(emulator.device().stage(), emulator::EmulatedDevice::Stage::ApplicationRunning);
  EXPECT_EQ(emulator.autoloader().tile_count(), param.tiles);
  expect_cleaned_up();
  EXPECT_EQ(emulator.violations(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullLoadTest,
                         ::testing::Values(FullLoad{64, 0, "0x1"}, FullLoad{128, 0, "0x2"}, FullLoad{128, 7, "0x7"},
                                           FullLoad{64, 0xFFFF, "0xffff"}));

// Compares the complete sequence of stores, requests and 0x2000 reads for two batches, so an
// added, missing or moved access fails the test even if the load still works.
TEST_F(LoadTest, WritesRegistersAndRequestsInProtocolOrder) {
  auto loaded = load(application_of(128), 0);
  ASSERT_TRUE(loaded) << loaded.error().debug();

  Lines expected = {"store 0x2068 0x0"};
  const auto bootloader = emulator.autoloader().bootloader();
  ASSERT_EQ(bootloader.size(), 1024u);
  for (std::size_t i = 0; i < 256; ++i) {
    // The 1024 bytes of the bootloader go out as 256 little-endian words, all through the same
    // register, so their order is the only thing that places them.
    const std::uint32_t word = bytes::load_le<std::uint32_t>(bootloader, 4 * i);
    expected.push_back(fmt::format("store 0x2070 {:#x}", word));
  }
  expected += {"store 0x206c 0x2000400", "store 0x2068 0x10013f", "store 0x206c 0x209c001", "store 0x2068 0xff3f"};
  // The transport buffer is attached before the guard starts, and the guard's first access saves
  // the old 0x2000 value.
  expected += {"store 0x3044 0x800", "ioctl 0xc008ed0b ptr", "load 0x2000 0xffffffff"};
  for (std::uint32_t offset : {0x5404u, 0x5804u, 0x5C04u, 0x6004u, 0x6404u, 0x6804u, 0x6C04u, 0x7004u, 0x1B804u,
                               0x1BC04u, 0x1C004u, 0x1C404u, 0x1C804u, 0x1CC04u, 0x1D004u, 0x1D404u}) {
    expected.push_back(fmt::format("store {:#x} 0x7fffffa", offset));
  }
  // The saved 0xffffffff with bits 1 and 10 cleared gives 0xfffffbfd; the read that follows is the
  // read-back of that store.
  expected += {"store 0x2000 0xfffffbfd", "load 0x2000 0xfffffbfd"};
  Lines restore_primary;
  Lines restore_secondary;
  for (std::uint32_t offset : {0x5404u, 0x5804u, 0x5C04u, 0x6004u, 0x6404u, 0x6804u, 0x6C04u, 0x7004u}) {
    restore_primary.push_back(fmt::format("store {:#x} 0x2", offset));
    // The second group lies 0x16400 above the first, so 0x5404 pairs with 0x1B804 and 0x7004 with
    // 0x1D404.
    restore_secondary.push_back(fmt::format("store {:#x} 0x20820a", offset + (0x1B804 - 0x5404)));
  }
  // The first eight registers get their operational value back before the first mark is posted,
  // while the other eight and 0x2000 wait until after the start mark.
  expected += restore_primary;
  // Two batches, the execute sentinel and then the start mark, which is 2 because the final mark
  // is 0 and there are two batches.
  expected += {"store 0x302c 0x1", "store 0x302c 0x1", "store 0x302c 0x1", "store 0x302c 0x2"};
  // The full restore is expected twice in a row. The second pass stores the same values, so it
  // changes the sequence but not the final state.
  for (int twice = 0; twice < 2; ++twice) {
    expected += restore_primary;
    expected += restore_secondary;
    expected += {"store 0x2000 0xffffffff", "load 0x2000 0xffffffff"};
  }
  // The detach comes last: the buffer stays attached until the registers have been restored.
  expected.push_back("ioctl 0xc008ed0c 0x0");
  EXPECT_EQ(protocol(), expected);
  EXPECT_EQ(emulator.violations(), Lines{});
}

// Looks at the reads that protocol leaves out. The take time keeps each mark set for a while, so
// the log shows the host polling instead of finding the register clear at once.
TEST_F(LoadTest, EveryMarkWaitPollsTheMarkRegisterUntilCleared) {
  emulator.secondary_loader().set_take_time(std::chrono::microseconds(250));
  ASSERT_TRUE(load(application_of(64)));
  // After each posted mark: the read-back, then polling until the device cleared it.
  Lines mark_accesses;
  // A request is not a register access, so its offset field must not be taken for the mark
  // register.
  for (const Access& access : emulator.log()) {
    if (access.offset == 0x302C && access.kind != Access::Kind::Ioctl) mark_accesses.push_back(access.describe());
  }
  const Lines handover = {"store 0x302c 0x1", "load 0x302c 0x1", "load 0x302c 0x1",
                          "load 0x302c 0x1",  "load 0x302c 0x1", "load 0x302c 0x0"};
  Lines expected = handover;                            // batch 0
  expected.push_back("load 0x302c 0x0");                // before the execute sentinel: already clear
  expected += handover;                                 // execute
  expected += {"store 0x302c 0x1", "load 0x302c 0x1"};  // the start mark; its wait
  // Together with the read-back, the start mark is read as 1 eleven times before it clears,
  // against five times for a batch or the execute sentinel.
  for (int i = 0; i < 10; ++i) expected.push_back("load 0x302c 0x1");
  expected.push_back("load 0x302c 0x0");
  EXPECT_EQ(mark_accesses, expected);
}

TEST_F(LoadTest, LogsTheLoadAndEachBatch) {
  ASSERT_TRUE(load(application_of(128), 0));
  const Lines expected_messages = {"loading application", "installing secondary bootloader",
                                   "submitting application tile batch", "submitting application tile batch",
                                   "application loaded and initial synchronization completed"};
  Lines messages;
  for (const auto& event : events.events()) {
    // The image rebuilds log their own trace events under the package library's target.
    if (event.target == "zor_package") continue;
    EXPECT_EQ(event.target, "zor_driver");
    // Trace events, such as those of the mark waits, are left out here and counted separately at
    // the end.
    if (event.level != Level::Trace) messages.push_back(event.message);
  }
  EXPECT_EQ(messages, expected_messages);

  const auto start = events.with_message("loading application");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].level, Level::Info);
  EXPECT_EQ(start[0].number("tile_count"), 128u);
  EXPECT_EQ(start[0].number("final_mark"), 0u);

  const auto batches = events.with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 2u);
  for (std::uint64_t b = 0; b < 2; ++b) {
    EXPECT_EQ(batches[b].level, Level::Debug);
    EXPECT_EQ(batches[b].number("batch"), b);
    // Batch 1 starts at tile 64, so the field is the position in the whole application and not in
    // the batch.
    EXPECT_EQ(batches[b].number("first_tile"), 64 * b);
    // Every 100-byte image is padded to 17 frames.
    EXPECT_EQ(batches[b].number("transport_bytes"), 1118208u);
  }
  const auto done = events.with_message("application loaded and initial synchronization completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, Level::Info);
  EXPECT_EQ(done[0].number("tile_count"), 128u);
  // Two trace events for each of the five mark waits.
  EXPECT_EQ(events.with_message("waiting for HSP mark").size(), 5u);
  // For 128 tiles the five waits are batch 0, batch 1, the check before the execute sentinel, the
  // execute sentinel itself and the application's initial sync.
  EXPECT_EQ(events.with_message("observed HSP mark").size(), 5u);
}

TEST_F(LoadTest, ABatchShorterThanTheOneBeforeLeavesNothingOfItBehind) {
  // Batch 0 fills far more of the transport buffer than batch 1; the device
  // checks that every byte after batch 1's frames is zero again.
  const auto application = application_of(128, [](std::uint32_t t) -> std::size_t { return t < 64 ? 600000 : 1; });
  auto loaded = load(application);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  expect_every_tile_loaded(application);
  const auto batches = emulator.secondary_loader().batches();
  ASSERT_EQ(batches.size(), 2u);
  // A frame carries 992 image bytes in 1024, so 600000 bytes need 605 frames. The one-byte images
  // of batch 1 are padded to 0x4134 bytes, which need 17.
  EXPECT_EQ(batches[0].transport_bytes, 0x1000u + 64 * 605 * 1024);
  EXPECT_EQ(batches[1].transport_bytes, 0x1000u + 64 * 17 * 1024);
  EXPECT_EQ(emulator.violations(), Lines{});
}

// The second load begins while the device is still running the application that the first one
// started, so installing has to work from that state too.
TEST_F(LoadTest, LoadsTheSameApplicationAgain) {
  const auto application = application_of(64);
  ASSERT_TRUE(load(application));
  ASSERT_TRUE(load(application));
  expect_every_tile_loaded(application);
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(LoadTest, RefusesTileCountsThatAreNotWholeBatchesBeforeInstalling) {
  // 63 and 65 lie on either side of one full batch. 2112 is 33 whole batches and is still refused
  // with the same error, so the check covers an upper limit as well.
  for (std::size_t tiles : {63u, 65u, 2112u}) {
    // Log and events are emptied for each count, so the checks below, including the one on event
    // 0, see only the current load.
    emulator.clear_log();
    events.clear();
    auto loaded = load(application_of(tiles, 1));
    ASSERT_FALSE(loaded) << tiles;
    EXPECT_EQ(loaded.error(), DriverError::invalid("tile count is not complete loader batches")) << tiles;
    EXPECT_EQ(protocol(), Lines{}) << tiles;
    // The load announces itself, with the count it then refuses.
    ASSERT_EQ(events.messages(), Lines{"loading application"}) << tiles;
    EXPECT_EQ(events.events()[0].number("tile_count"), tiles);
  }
}

// Loader::check refuses, with load's own error and without the device, every
// application load refuses before its first mark or while admitting a tile.
TEST_F(LoadTest, CheckRefusesWhatLoadRefusesWithTheSameError) {
  struct Case {
    std::string name;
    package::Application application;
  };
  std::vector<Case> cases;
  cases.push_back({"no tiles", package::Application{}});
  cases.push_back({"63 tiles", application_of(63, 1)});
  cases.push_back({"2112 tiles", application_of(2112, 1)});
  auto misplaced = application_of(256);
  // 0x4C000 is 16 bytes below the required 0x4c010. Tile 197 is in batch 3, so load finds this
  // only after handing over three batches, whereas check finds it at once.
  misplaced.tiles[197].segments[0].address = 0x4C000;
  cases.push_back({"tile 197 below the loader address", misplaced});
  auto too_long = application_of(64);
  // 644 frames of 992 bytes is one frame more than the longest image that the full-load test
  // accepts.
  too_long.tiles[5] = testing::tile_with_image(too_long, 5, pattern(644 * 992, 5));
  cases.push_back({"tile 5 beyond the loader's frames", too_long});
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    emulator.clear_log();
    auto checked = Loader::check(bad.application);
    ASSERT_FALSE(checked);
    // This has to be tested before load runs, since load may add accesses of its own to the same
    // log.
    EXPECT_EQ(emulator.log().size(), 0u);
    auto loaded = load(bad.application);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(checked.error(), loaded.error());
  }
  // An application that loads must also pass, otherwise a check that refused everything would
  // satisfy the loop above.
  EXPECT_TRUE(Loader::check(application_of(128, 20000)));
}

TEST_F(LoadTest, RevalidatesTheApplication) {
  package::Application empty;
  auto loaded = load(empty);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "package error: invalid package: application has no tiles");

  auto overlapping = application_of(64);
  // A segment repeated at the same address overlaps itself, which makes the package invalid
  // without any hand-made addresses.
  overlapping.tiles[3].segments.push_back(overlapping.tiles[3].segments[0]);
  loaded = load(overlapping);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<DriverError::Package>());
  // An empty protocol means that the load was refused before it stored to a register or made a
  // request.
  EXPECT_EQ(protocol(), Lines{});
}

// Time is read from the emulator. The upper bound of 10.002 seconds covers the whole load, so the
// steps before the wait and the last poll together may add less than 2 ms.
TEST_F(LoadTest, ABatchTheDeviceNeverTakesTimesOutAfterTenSeconds) {
  emulator.secondary_loader().stall_from(0);
  const auto started = emulator.now();
  auto loaded = load(application_of(64));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1");
  // Naming the batch around the inner error must keep its type, so callers can still recognise a
  // timeout.
  EXPECT_TRUE(loaded.error().is<DriverError::Timeout>());
  const auto waited = emulator.now() - started;
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(10) + std::chrono::milliseconds(2));
  // After the timeout no further mark may follow, neither for the execute sentinel nor for the
  // start.
  EXPECT_EQ(marks_posted(), Lines{"0x1"});
  expect_cleaned_up();
}

TEST_F(LoadTest, EachMarkWaitReportsItsOwnStep) {
  // A stalled hand-over number, the error text it must give and the marks posted up to then. The
  // last mark in the list is the one that was never cleared; in the third case that is the final
  // mark 9, which is also the value the error reports as observed.
  struct Case {
    std::size_t stalled_handover;
    std::string text;
    Lines marks;
  };
  // 128 tiles: hand-overs 0 and 1 are batches, 2 the execute sentinel, 3 the start mark.
  const std::vector<Case> cases = {
      {1,
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1",
       {"0x1", "0x1"}},
      {2,
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1",
       {"0x1", "0x1", "0x1"}},
      {3,
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 9",
       {"0x1", "0x1", "0x1", "0x9"}},
  };
  for (const Case& c : cases) {
    // A stall and a log belong to one emulator, so each case gets a new one. The fixture's SetUp
    // does not reach it, which is why 0x2000 is set again here.
    Emulator fresh;
    auto opened = Device::open(fresh.node_path(), fresh).value_or(nullptr);
    ASSERT_TRUE(opened);
    fresh.device().set_reg(0x2000, CCSR_BEFORE);
    fresh.secondary_loader().stall_from(c.stalled_handover);
    auto loader = Loader::create(*opened, writers::write_bootloader_image(pattern(100, 1)));
    ASSERT_TRUE(loader);
    auto loaded = loader->load(application_of(128), 9);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().to_string(), c.text);
    Lines marks;
    for (const Access& access : fresh.log()) {
      if (access.kind == Access::Kind::Store && access.offset == 0x302C)
        marks.push_back(fmt::format("{:#x}", access.value));
    }
    EXPECT_EQ(marks, c.marks) << c.text;
    EXPECT_EQ(fresh.device().attached_indexes(), std::vector<std::uint32_t>{}) << c.text;
    EXPECT_EQ(fresh.device().reg(0x2000), CCSR_BEFORE) << c.text;
    EXPECT_EQ(fresh.device().reg(0x1D404), 0x20820Au) << c.text;
    EXPECT_EQ(fresh.violations(), Lines{}) << c.text;
  }
}

// The emulator, except that once the execute sentinel is laid out and until the
// host posts the execute mark, the mark register reads 5: a mark the device
// still holds when the host is about to hand the sentinel over.
class MarkHeldBeforeExecute final : public testing::ForwardingPlatform {
 public:
  explicit MarkHeldBeforeExecute(Emulator& emulator) : ForwardingPlatform(emulator), emulator_(emulator) {}
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    // The read is forwarded even when its result is replaced, so the emulator still sees each
    // poll.
    const std::uint32_t value = emulator_.load32(address);
    const auto transport = emulator_.device().host_buffer(0);
    // The buffer is empty while nothing is attached at index 0, so this has to be tested before
    // its first byte is read. A first byte of 0xFF is what tells the sentinel from a batch.
    const bool sentinel_laid_out = !transport.empty() && transport[0] == 0xFF;
    // The config space is addressed in 32-bit words, so byte offset 0x302C is word 3083.
    return address == emulator_.device().config_space() + 0x302C / 4 && sentinel_laid_out ? 5 : value;
  }

 private:
  Emulator& emulator_;
};

// The mark register reads 5 for as long as the sentinel lies in the buffer, so the wait before the
// execute mark can only time out. The sentinel must then not be handed over, and the detach and
// the register restore must still happen.
TEST(LoadFailure, AMarkStillHeldBeforeTheExecuteSentinelTimesOut) {
  Emulator emulator;
  MarkHeldBeforeExecute platform(emulator);
  auto device = Device::open(emulator.node_path(), platform).value_or(nullptr);
  ASSERT_TRUE(device);
  auto loader = Loader::create(*device, writers::write_bootloader_image(pattern(100, 1)));
  ASSERT_TRUE(loader);
  auto loaded = loader->load(application_of(64), 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 5");
  EXPECT_FALSE(emulator.secondary_loader().executed());
  EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{});
  EXPECT_EQ(emulator.device().reg(0x5404), 0x2u);
}

TEST_F(LoadTest, AnAdmissionFailureInBatchThreeStopsBeforeItIsSignalled) {
  auto application = application_of(256);
  // Tile 197 (batch 3, entry 5) starts below the secondary-loader address.
  application.tiles[197].segments[0].address = 0x4C000;
  auto loaded = load(application);
  ASSERT_FALSE(loaded);
  // The error prints the address found in decimal, 311296 being 0x4C000, and the required one in
  // hexadecimal.
  EXPECT_EQ(loaded.error(),
            DriverError::invalid("tile 197 begins at Some(311296), not secondary-loader address 0x4c010"));
  // Tiles are admitted batch by batch, so batches 0 to 2 are already on the device when tile 197
  // is refused. Batch 3 is never signalled, which leaves exactly three marks.
  EXPECT_EQ(emulator.secondary_loader().batches().size(), 3u);
  EXPECT_EQ(marks_posted(), repeated(3, "0x1"));
  expect_cleaned_up();
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(LoadTest, AFinalMarkAboveSixteenBitsFailsOnlyAtTheStart) {
  // 0x10000 is the first value that does not fit in 16 bits; the full-load test covers 0xFFFF, the
  // largest that does.
  auto loaded = load(application_of(64), 0x10000);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), DriverError::invalid("HSP mark out of range"));
  EXPECT_EQ(emulator.secondary_loader().batches().size(), 1u);
  EXPECT_TRUE(emulator.secondary_loader().executed());
  // One mark for the batch and one for the execute sentinel. The range is checked only when the
  // start mark is due, so the tiles are loaded and executed but no start mark is posted.
  EXPECT_EQ(marks_posted(), repeated(2, "0x1"));
  expect_cleaned_up();
}

TEST_F(LoadTest, AStalledAutoloaderStopsTheLoadBeforeTheTransportBufferExists) {
  emulator.autoloader().stall();
  auto loaded = load(application_of(64));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), DriverError::timeout("hardware autoloader"));
  for (const Access& access : emulator.log()) {
    // In a normal load the store to 0x3044 comes just before the attach request, so its absence
    // shows that the load stopped before that step.
    EXPECT_NE(access.offset, 0x3044u);
    EXPECT_NE(access.kind, Access::Kind::Ioctl);
  }
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
}

TEST_F(LoadTest, FailingAllocationOrAttachLeavesNothingBehind) {
  emulator.faults().buffer_mmap = ENOMEM;
  auto loaded = load(application_of(64));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), DriverError::io("allocate pinned host buffer", ENOMEM));
  EXPECT_EQ(emulator.buffer_mappings(), 0u);

  // The allocation fault is removed so that the second load gets as far as the attach request.
  emulator.faults().buffer_mmap.reset();
  emulator.faults().requests[emulator::requests::ATTACH_BUFFER] = EINVAL;
  // Without this the register check below would also look at the first load's accesses.
  emulator.clear_log();
  loaded = load(application_of(64));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), DriverError::io("attach host buffer", EINVAL));
  // The buffer was allocated this time but never attached, so the device cannot reach it and it
  // has to be unmapped.
  EXPECT_EQ(emulator.buffer_mappings(), 0u);
  // No guard was made, so the CCSR register was never touched.
  for (const Access& access : emulator.log()) EXPECT_NE(access.offset, 0x2000u);
  EXPECT_EQ(emulator.device().reg(0x2000), CCSR_BEFORE);
  EXPECT_EQ(emulator.violations(), Lines{});
}

// A failed detach does not fail the load. The buffer is kept mapped on purpose, because the device
// still has it attached, and the registers are restored regardless.
TEST_F(LoadTest, ATransportBufferWhoseDetachFailedStaysMapped) {
  emulator.faults().requests[emulator::requests::DETACH_BUFFER] = EIO;
  ASSERT_TRUE(load(application_of(64)));
  EXPECT_EQ(emulator.violations(), Lines{}) << "the device could still reach memory given back to the system";
  EXPECT_EQ(emulator.device().attached_indexes(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(emulator.buffer_mappings(), 1u);
  EXPECT_EQ(guarded_registers(), restored_registers());
}

TEST_F(LoadTest, AFrameCorruptedInTransitIsCaughtAndItsMarkNeverCleared) {
  // A byte of tile 0's first frame trailer arrives altered.
  emulator.secondary_loader().corrupt_in_transit(0, 0x1000 + 1010, 0x01);
  auto loaded = load(application_of(64));
  ASSERT_FALSE(loaded);
  // The host sees the same timeout as for a stalled loader, since the device just leaves the mark
  // set. Only the emulator's violation tells that a damaged frame was the cause.
  EXPECT_EQ(loaded.error().to_string(),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(emulator.violations(), Lines{"hand-over 0: batch 0 entry 0 frame 0: trailer not 0xff"});
  expect_cleaned_up();
}

}  // namespace
}  // namespace zor::driver
