// The emulated autoloader and secondary loader on their own: what they take from
// a well-behaved host, when they answer, and every malformed hand-over they
// refuse by recording a violation and never clearing the mark.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "exchange_buffer.hpp"
#include "host_buffer.hpp"
#include "transport.hpp"
#include "zor/driver/loader.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/writers/bootloader_image.hpp"

namespace zor::emulator {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Stage = EmulatedDevice::Stage;
namespace reg = driver::reg;

// Byte i is seed * 31 + i * 7 + 1, cut to eight bits: seed 1 starts 32, 39, 46. Seeds 0 to 63 all
// give different first bytes, so an image that lands in the wrong tile is noticed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return bytes;
}

// Copies in host byte order and needs no alignment. Nothing checks the range, so offset + 4 must
// stay within the span.
void put_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

// A device whose secondary loader runs, with a transport buffer attached at
// index 0 that holds a well-formed batch: tiles 0 to 63, three frames each.
class SecondaryLoaderTest : public ::testing::Test {
 public:
  // A 1024-byte frame carries 992 bytes of payload. Two frames hold 1984, so 2000 bytes need a
  // third, which carries the last 16 and is otherwise zero.
  static constexpr std::size_t IMAGE_BYTES = 2000;
  static constexpr std::size_t TILE_BYTES = 3 * 1024;

  void SetUp() override {
    auto opened = driver::Device::open(emulator.node_path(), emulator);
    ASSERT_TRUE(opened);
    device = std::move(*opened);
    // Set before the loader touches the register, so that both the bits cleared for the load and
    // their restoration at the end can be seen.
    emulator.device().set_reg(registers::CCSR, 0xFFFFFFFF);
    auto loader = driver::Loader::create(*device, writers::write_bootloader_image(pattern(64, 1)));
    ASSERT_TRUE(loader);
    ASSERT_TRUE(loader->install_bootloader(64));
    ASSERT_EQ(emulator.device().stage(), Stage::SecondaryLoader);

    auto allocated = driver::HostBuffer::allocate(emulator, driver::transport::BYTES);
    ASSERT_TRUE(allocated);
    buffer.emplace(std::move(*allocated));
    // Each posted mark is checked against the register state, and this register must hold 0x800 by
    // then.
    ASSERT_TRUE(device->write(reg::host_interface::REGISTER, load_registers::HOST_INTERFACE_VALUE));
    ASSERT_TRUE(device->attach_buffer(0, buffer->data(), buffer->size()));
    auto engaged = driver::ExchangeBufferGuard::engage(*device);
    ASSERT_TRUE(engaged);
    guard.emplace(std::move(*engaged));
    // During the load the primary instance must be back at its normal value while the secondary
    // ones keep the loading value. The guard stays engaged for the latter until it is destroyed.
    ASSERT_TRUE(guard->restore_primary());
    layout.emplace(buffer->bytes_mut());
    layout->begin_batch();
    // Entry k carries tile k with its own pattern, so a test can work out the expected bytes from
    // the index alone.
    for (std::uint32_t k = 0; k < 64; ++k) ASSERT_TRUE(layout->place(k, k, pattern(IMAGE_BYTES, k)));
    layout->finish_batch();
  }
  // The guard goes first because the end-of-load register check happens when index 0 is detached.
  // Some tests call this themselves and the framework then calls it again: resetting an empty
  // guard does nothing, and the result of the second detach is ignored.
  void TearDown() override {
    guard.reset();
    (void)device->detach_buffer(0);
  }

  std::span<std::uint8_t> transport() { return buffer->bytes_mut(); }
  // Holds only while every tile has three frames: entry 5 starts at 0x1000 + 5 * 0xC00 = 0x4C00.
  // Entry 64 is the first byte after the last frame.
  std::size_t frame_at(std::size_t entry, std::size_t frame) { return 0x1000 + entry * TILE_BYTES + frame * 1024; }
  // Asks the device directly, so looking at the mark is not a host access.
  std::uint32_t mark() { return emulator.device().reg(0x302C); }

  // Members are destroyed in reverse order, so the emulator must stay first and the guard last:
  // the guard restores registers through the device, and the device works through the emulator.
  Emulator emulator;
  std::unique_ptr<driver::Device> device;
  std::optional<driver::HostBuffer> buffer;
  std::optional<driver::TransportLayout> layout;
  std::optional<driver::ExchangeBufferGuard> guard;
};

TEST_F(SecondaryLoaderTest, TakesABatchIntoTileMemoryAndClearsTheMarkAfterItsTakeTime) {
  emulator.secondary_loader().set_take_time(300us);
  ASSERT_TRUE(device->set_mark(1));
  // The batch is taken at once; the mark is cleared only once the take time is over.
  ASSERT_EQ(emulator.secondary_loader().batches().size(), 1u);
  // Time moves only by advance(), so the boundary can be tested exactly: the mark still stands at
  // 299 microseconds and is cleared at 300.
  emulator.advance(299us);
  EXPECT_EQ(mark(), 1u);
  emulator.advance(1us);
  EXPECT_EQ(mark(), 0u);

  const auto batch = emulator.secondary_loader().batches()[0];
  // 4096 bytes of header area plus 64 tiles of 3072 bytes, 200704 in all.
  EXPECT_EQ(batch.transport_bytes, 0x1000u + 64 * TILE_BYTES);
  ASSERT_EQ(batch.tiles.size(), 64u);
  for (std::uint32_t k = 0; k < 64; ++k) {
    EXPECT_EQ(batch.tiles[k], k);
    const auto memory = emulator.device().tile_memory(k);
    // From 0x4C000: 16 untouched bytes, then three whole payloads.
    ASSERT_EQ(memory.size(), 16u + 3 * 992);
    const auto image = pattern(IMAGE_BYTES, k);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin() + 16)) << k;
    // The three payloads hold 2976 bytes, so 976 bytes of zero padding follow the image.
    EXPECT_TRUE(std::all_of(memory.begin() + 16 + IMAGE_BYTES, memory.end(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST_F(SecondaryLoaderTest, StartsTheApplicationOnTheSentinelAndClearsTheStartMarkAtItsFirstSync) {
  // With no take time the first mark is cleared without advancing the clock, so the wait below can
  // use a timeout of zero.
  emulator.secondary_loader().set_take_time(0ns);
  emulator.secondary_loader().set_sync_time(5ms);
  ASSERT_TRUE(device->set_mark(1));
  // Overwrites the batch, which is harmless because its bytes were already taken when the mark was
  // set.
  layout->fill_execute_sentinel();
  // The host waits for the mark to read 0 with the sentinel in place before it hands the sentinel over.
  ASSERT_TRUE(device->wait_mark(reg::hsp::MARK, 0, 0ns, driver::steps::WaitFor::ReadyForExecuteSentinel));
  ASSERT_TRUE(device->set_mark(1));
  EXPECT_TRUE(emulator.secondary_loader().executed());
  EXPECT_EQ(emulator.device().stage(), Stage::ApplicationStarting);
  // Once the application is starting, a mark is no longer a hand-over. It is kept as the start
  // mark and cleared at the first sync, 5 ms later.
  ASSERT_TRUE(device->set_mark(5));
  emulator.advance(4999us);
  EXPECT_EQ(mark(), 5u);
  EXPECT_EQ(emulator.device().stage(), Stage::ApplicationStarting);
  emulator.advance(1us);
  EXPECT_EQ(mark(), 0u);
  EXPECT_EQ(emulator.device().stage(), Stage::ApplicationRunning);
  EXPECT_EQ(emulator.secondary_loader().start_mark(), 5u);
  EXPECT_EQ(emulator.secondary_loader().marks(), (std::vector<std::uint32_t>{1, 1, 5}));
  EXPECT_EQ(emulator.violations(), Lines{});
}

struct Malformed {
  const char* name;
  // Damages one property of the well-formed batch that SetUp built, so that no other check can be
  // the one that refuses it.
  std::function<void(SecondaryLoaderTest&)> spoil;
  // The text after the "hand-over 0: " prefix, which the test adds itself.
  std::string violation;
  // Found by the test framework through argument lookup, so a failure prints the row's name
  // instead of raw bytes.
  friend void PrintTo(const Malformed& row, std::ostream* out) { *out << row.name; }
};

// The offsets follow the layout. A table entry is 8 bytes, the frame address and then the size in
// KiB. A frame begins with four words: index, tile, flags and zero. The table of 64 entries ends
// at 0x200, so 0x800 lies in the header area that must be zero before the frames at 0x1000.
const std::vector<Malformed> MALFORMED = {
    {"first entry elsewhere", [](SecondaryLoaderTest& t) { put_u32(t.transport(), 0, 0x1400); },
     "batch 0 entry 0: frames at 0x1400, expected 0x1000"},
    {"gap between tiles",
     [](SecondaryLoaderTest& t) { put_u32(t.transport(), 8 * 5, 0x1000 + 5 * SecondaryLoaderTest::TILE_BYTES + 1024); },
     "batch 0 entry 5: frames at 0x5000, expected 0x4c00"},
    {"no frames", [](SecondaryLoaderTest& t) { put_u32(t.transport(), 8 * 1 + 4, 0); },
     "batch 0 entry 1: 0 KiB of frames"},
    {"too many frames", [](SecondaryLoaderTest& t) { put_u32(t.transport(), 8 * 63 + 4, 644); },
     "batch 0 entry 63: 644 KiB of frames"},
    {"frame out of sequence", [](SecondaryLoaderTest& t) { put_u32(t.transport(), t.frame_at(0, 1), 2); },
     "batch 0 entry 0 frame 1: index 2"},
    {"another tile's frame", [](SecondaryLoaderTest& t) { put_u32(t.transport(), t.frame_at(3, 2) + 4, 9); },
     "batch 0 entry 3 frame 2: tile 9 in frames of tile 3"},
    {"last flag too early", [](SecondaryLoaderTest& t) { put_u32(t.transport(), t.frame_at(0, 0) + 8, 0x8000000); },
     "batch 0 entry 0 frame 0: flags 0x8000000, expected 0x0"},
    {"last flag missing", [](SecondaryLoaderTest& t) { put_u32(t.transport(), t.frame_at(7, 2) + 8, 0); },
     "batch 0 entry 7 frame 2: flags 0x0, expected 0x8000000"},
    {"header word 3", [](SecondaryLoaderTest& t) { put_u32(t.transport(), t.frame_at(0, 0) + 12, 1); },
     "batch 0 entry 0 frame 0: header word 3 not zero"},
    {"trailer", [](SecondaryLoaderTest& t) { t.transport()[t.frame_at(10, 1) + 1023] = 0xFE; },
     "batch 0 entry 10 frame 1: trailer not 0xff"},
    {"header area", [](SecondaryLoaderTest& t) { t.transport()[0x800] = 1; },
     "batch 0: header area beyond the table is not zero"},
    {"leftover after the frames", [](SecondaryLoaderTest& t) { t.transport()[t.frame_at(64, 0) + 5000] = 1; },
     "batch 0: bytes after the last frame are not zero"},
    {"tile twice",
     [](SecondaryLoaderTest& t) {
       // All three frames are changed together. Changing one would be refused as another tile's
       // frame before the duplicate was noticed.
       for (std::size_t f = 0; f < 3; ++f) put_u32(t.transport(), t.frame_at(1, f) + 4, 0);
     },
     "batch 0 entry 1: tile 0 loaded twice"},
};

class MalformedBatchTest : public SecondaryLoaderTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedBatchTest, IsRefusedAndItsMarkNeverCleared) {
  // Must come before the mark, because the loader reads the batch at the moment the mark is set.
  GetParam().spoil(*this);
  ASSERT_TRUE(device->set_mark(1));
  emulator.advance(1s);
  EXPECT_EQ(mark(), 1u);
  EXPECT_EQ(emulator.violations(), Lines{"hand-over 0: " + GetParam().violation});
  EXPECT_TRUE(emulator.secondary_loader().batches().empty());
  // A fault found late, such as one in entry 63, must not leave earlier tiles written: a batch is
  // taken whole or not at all.
  EXPECT_TRUE(emulator.device().written_tiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Batches, MalformedBatchTest, ::testing::ValuesIn(MALFORMED), [](const auto& info) {
  std::string name = info.param.name;
  // Test names may hold only letters, digits and underscores, and must stay distinct after the
  // replacement. The cast is needed because isalnum is undefined for negative char values.
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

TEST_F(SecondaryLoaderTest, RefusesHandOversItCannotRead) {
  layout->fill_execute_sentinel();
  // A single byte that is not 0xFF is enough to spoil the sentinel.
  transport()[0x20000] = 0;
  ASSERT_TRUE(device->wait_mark(reg::hsp::MARK, 0, 0ns, driver::steps::WaitFor::ReadyForExecuteSentinel));
  ASSERT_TRUE(device->set_mark(1));
  emulator.advance(1s);
  EXPECT_EQ(mark(), 1u);
  EXPECT_FALSE(emulator.secondary_loader().executed());

  // The host takes the mark back; the next hand-over has no buffer behind it.
  ASSERT_TRUE(device->set_mark(0));
  guard.reset();
  ASSERT_EQ(device->detach_buffer(0), driver::Device::DetachOutcome::Detached);
  // Refused hand-overs are numbered too, so this one is hand-over 1.
  ASSERT_TRUE(device->set_mark(1));
  ASSERT_TRUE(device->set_mark(0));
  // Only mark 1 announces a hand-over at this stage; clearing the mark to 0 is accepted without a
  // record.
  ASSERT_TRUE(device->set_mark(2));
  EXPECT_EQ(emulator.violations(), (Lines{"hand-over 0: execute sentinel with bytes other than 0xff",
                                          "hand-over 1: no transport buffer attached at index 0",
                                          "mark 2 while the secondary loader waits for a hand-over"}));
  // Attached again so that TearDown finds a buffer to detach.
  ASSERT_TRUE(device->attach_buffer(0, buffer->data(), buffer->size()));
}

TEST_F(SecondaryLoaderTest, ACorruptedPayloadIsTakenAsItArrivesAndAStalledHandOverKeepsItsMark) {
  // Hand-over 0 is still answered; from number 1 on the mark is left standing and the batch is not
  // taken.
  emulator.secondary_loader().stall_from(1);
  emulator.secondary_loader().corrupt_in_transit(0, frame_at(2, 0) + 100, 0x80);
  ASSERT_TRUE(device->set_mark(1));
  emulator.advance(1s);
  EXPECT_EQ(mark(), 0u);
  // A payload byte altered on the way is no malformed frame: the batch is taken as it arrived.
  ASSERT_EQ(emulator.secondary_loader().batches().size(), 1u);
  const auto image = pattern(IMAGE_BYTES, 2);
  // Frame offset 100 is payload byte 84, after the 16-byte header, and tile memory has 16
  // untouched bytes before the image. The pattern gives 0x8B there, so the tile holds 0x0B.
  EXPECT_EQ(emulator.device().tile_memory(2)[16 + 84], static_cast<std::uint8_t>(image[84] ^ 0x80));
  EXPECT_EQ(transport()[frame_at(2, 0) + 100], image[84]);  // the host's bytes are untouched

  ASSERT_TRUE(device->set_mark(1));
  emulator.advance(20s);
  EXPECT_EQ(mark(), 1u);
  EXPECT_EQ(emulator.secondary_loader().batches().size(), 1u);
  EXPECT_EQ(emulator.violations(), Lines{});
}

// A register left in the wrong state at a hand-over or at the end of the load.
struct RegisterSlip {
  const char* name;
  std::function<void(SecondaryLoaderTest&)> slip;
  bool before_handover;  // else at the end of the load, just before index 0 is detached
  std::string first_violation;
  // The total, of which only the first is compared by text. A leaked guard leaves several
  // registers unrestored and so yields 9.
  std::size_t violations;
};

// A slip before the hand-over is reported with the value held when mark 1 was posted, a later one
// with the value held when the load ended. The messages show which of the two checks caught it.
const RegisterSlip REGISTER_SLIPS[] = {
    {"host interface not written",
     [](SecondaryLoaderTest& t) { (void)t.device->write(reg::host_interface::REGISTER, 0); }, true,
     "register 0x3044 held 0x0 when mark 1 was posted, expected 0x800", 1},
    {"secondary instance operational during the load",
     [](SecondaryLoaderTest& t) {
       (void)t.device->write(reg::exchange_buffer::instance(10), load_registers::SECONDARY_CONTROL);
     },
     true, "exchange-buffer control register 0x1c004 held 0x20820a when mark 1 was posted, expected 0x7fffffa", 1},
    {"primary instance not restored",
     [](SecondaryLoaderTest& t) {
       (void)t.device->write(reg::exchange_buffer::instance(7), load_registers::LOADING_CONTROL);
     },
     true, "exchange-buffer control register 0x7004 held 0x7fffffa when mark 1 was posted, expected 0x2", 1},
    {"CCSR bits kept", [](SecondaryLoaderTest& t) { (void)t.device->write(reg::ccsr::REGISTER, 0xFFFFFFFF); }, true,
     "CCSR register 0x2000 held 0xffffffff when mark 1 was posted, expected 0xfffffbfd", 1},
    {"guard leaked without restoring",
     [](SecondaryLoaderTest& t) {
       // Moved into storage whose object is never destroyed, so it never restores.
       alignas(driver::ExchangeBufferGuard) static unsigned char storage[sizeof(driver::ExchangeBufferGuard)];
       // The storage is static, so the moved guard stays valid to the end of the program while its
       // destructor never runs.
       new (storage) driver::ExchangeBufferGuard(std::move(*t.guard));
       // Destroys only the moved-from guard, which has nothing left to restore. TearDown then
       // finds the optional empty.
       t.guard.reset();
     },
     false, "exchange-buffer control register 0x1b804 held 0x7fffffa when the load ended, expected 0x20820a", 9},
    {"CCSR not restored",
     [](SecondaryLoaderTest& t) {
       // The guard has to finish first, or its own restore would overwrite the wrong value written
       // next.
       t.guard.reset();
       (void)t.device->write(reg::ccsr::REGISTER, 0);
     },
     false, "CCSR register 0x2000 held 0x0 when the load ended, expected 0xffffffff", 1},
};

void PrintTo(const RegisterSlip& slip, std::ostream* out) { *out << slip.name; }

class RegisterSlipTest : public SecondaryLoaderTest, public ::testing::WithParamInterface<RegisterSlip> {};

TEST_P(RegisterSlipTest, IsAViolation) {
  const RegisterSlip& slip = GetParam();
  if (slip.before_handover) slip.slip(*this);
  ASSERT_TRUE(device->set_mark(1));
  emulator.advance(1s);
  if (!slip.before_handover) slip.slip(*this);
  // Called early because the end-of-load check runs at the detach, and its violations must be
  // there before they are read below.
  TearDown();
  const Lines violations = emulator.violations();
  ASSERT_EQ(violations.size(), slip.violations) << ::testing::PrintToString(violations);
  EXPECT_EQ(violations.front(), slip.first_violation);
}

INSTANTIATE_TEST_SUITE_P(Slips, RegisterSlipTest, ::testing::ValuesIn(REGISTER_SLIPS), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// The counterpart to the slips: the same steps without one record nothing, so what the table
// expects comes from the slip alone.
TEST_F(SecondaryLoaderTest, AWellFramedLoadLeavesNoRegisterViolation) {
  ASSERT_TRUE(device->set_mark(1));
  emulator.advance(1s);
  TearDown();
  EXPECT_EQ(emulator.violations(), Lines{});
  // The value SetUp placed in the register is remembered, and it is what the register must hold
  // again when the load ends.
  EXPECT_EQ(emulator.load_registers().ccsr_before_load(), 0xFFFFFFFFu);
}

TEST(Autoloader, RecordsWhatTheHostGotWrong) {
  Emulator emulator;
  auto device = driver::Device::open(emulator.node_path(), emulator).value_or(nullptr);
  ASSERT_TRUE(device);
  emulator.autoloader().set_busy_time(1ms);
  // A tile start before any descriptor, then a word and a start while it is still busy.
  ASSERT_TRUE(device->write(reg::autoloader::control::REGISTER, 0));
  // Refused for want of a descriptor, yet it still makes the autoloader busy, which the next two
  // writes rely on.
  ASSERT_TRUE(device->write(reg::autoloader::control::REGISTER, 0x7F3F));
  ASSERT_TRUE(device->write(reg::autoloader::data::REGISTER, 1));
  // The one word written so far makes a descriptor of 4 bytes, which is recorded in addition to
  // the start while busy.
  ASSERT_TRUE(device->write(reg::autoloader::control::REGISTER, 0x10013F));
  emulator.advance(1ms);
  // A descriptor that is not whole kibibytes; then one with the wrong address register.
  ASSERT_TRUE(device->write(reg::autoloader::control::REGISTER, 0));
  // 256 words of 4 bytes are exactly 1 KiB, so the size is right this time and only the address is
  // left to be wrong. The control register is read after every 32nd word.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(device->write(reg::autoloader::data::REGISTER, 0));
    if (i % 32 == 31) {
      ASSERT_TRUE(device->read(reg::autoloader::control::REGISTER));
    }
  }
  ASSERT_TRUE(device->write(reg::autoloader::address::REGISTER, 0x2000800));
  ASSERT_TRUE(device->write(reg::autoloader::control::REGISTER, 0x10013F));
  emulator.advance(1ms);
  EXPECT_EQ(emulator.violations(),
            (Lines{"autoloader tile start before a descriptor was taken", "autoloader data written while busy",
                   "autoloader start 0x10013f while busy", "autoloader descriptor of 4 bytes",
                   "autoloader descriptor address 0x2000800 for 1 KiB"}));
  // The descriptor is kept despite its wrong address: a violation here is a record and does not
  // discard the data.
  EXPECT_EQ(emulator.autoloader().bootloader().size(), 1024u);
  EXPECT_EQ(emulator.device().reg(0x2068) & 0x100, 0u);
}

TEST(Autoloader, OnADeviceThreadTakesStartsFromTheControlRegister) {
  Emulator emulator;
  emulator.autoloader().take_starts_from_registers();
  emulator.autoloader().set_busy_time(100us);
  // The registers change as stores would change them, but the autoloader is not told.
  emulator.device().set_reg(0x206C, 0x2000400);
  // The address is set before the start, because run() acts on whatever both registers hold at
  // that moment.
  emulator.device().set_reg(0x2068, 0x10013F);
  emulator.device().run();
  emulator.advance(100us);
  // Finishing clears bit 0x100 of the start value, 0x10013F becoming 0x10003F, and this is how a
  // host sees that the autoloader is free again.
  EXPECT_EQ(emulator.device().reg(0x2068), 0x10003Fu);
  emulator.device().set_reg(0x206C, 0x209C001);
  emulator.device().set_reg(0x2068, 0x7F3F);
  emulator.device().run();
  // The tile start is accepted now that a descriptor was taken, but the stage changes only when
  // the busy time is over.
  EXPECT_EQ(emulator.device().stage(), Stage::Reset);
  emulator.advance(100us);
  EXPECT_EQ(emulator.device().reg(0x2068), 0x7E3Fu);
  EXPECT_EQ(emulator.device().stage(), Stage::SecondaryLoader);
  EXPECT_EQ(emulator.autoloader().tile_count(), 64u);
  EXPECT_EQ(emulator.violations(), Lines{});
}

}  // namespace
}  // namespace zor::emulator
