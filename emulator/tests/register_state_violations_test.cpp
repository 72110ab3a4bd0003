// What a device thread tells from register state alone, seeing no store: the
// autoloader's starts against its address register, and the HSP registers at
// a hand-back against what they held when the application took the pages.
// Each register changes here as a preloaded program's store changes it,
// without the device being told.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zor/base/bytes.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::emulator {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// An autoloader start as its registers show it.
struct Start {
  std::uint32_t address;
  std::uint32_t command;
};

struct AutoloaderStarts {
  const char* name;
  std::vector<Start> starts;
  Lines violations;
  friend void PrintTo(const AutoloaderStarts& row, std::ostream* out) { *out << row.name; }
};

constexpr Start DESCRIPTOR_1_KIB{0x2000400, 0x10013F};
constexpr Start TILES_1_KIB{0x209C001, 0x7F3F};

const std::vector<AutoloaderStarts> AUTOLOADER_STARTS = {
    {"well formed", {DESCRIPTOR_1_KIB, TILES_1_KIB}, {}},
    {"stray bit in the start that takes the descriptor",
     {{0x2000400, 0x10113F}, TILES_1_KIB},
     {"autoloader start 0x10113f that takes the descriptor has stray bits 0x1000, expected only bits 0 to 5, 8 and "
      "20"}},
    {"descriptor address without a length",
     {{0x2000000, 0x10013F}},
     {"autoloader descriptor address 0x2000000, expected 0x2000000 with the descriptor's length (1 to 4 KiB) from "
      "bit 10"}},
    {"descriptor longer than its area",
     {{0x2001400, 0x10013F}},
     {"autoloader descriptor address 0x2001400, expected 0x2000000 with the descriptor's length (1 to 4 KiB) from "
      "bit 10"}},
    {"last word short of a whole KiB", {{0x2000400, 0x10013E}}, {"autoloader start 0x10013e for 256 descriptor words"}},
    {"tile address for another length",
     {{0x2000800, 0x10013F}, TILES_1_KIB},
     {"autoloader tile address 0x209c001 for 2 KiB"}},
    {"tile start before a descriptor", {TILES_1_KIB}, {"autoloader tile start before a descriptor was taken"}},
};

class AutoloaderFromRegistersTest : public ::testing::TestWithParam<AutoloaderStarts> {};

TEST_P(AutoloaderFromRegistersTest, ChecksTheStartAgainstTheAddressRegister) {
  Emulator emulator;
  emulator.autoloader().take_starts_from_registers();
  emulator.autoloader().set_busy_time(100us);
  for (const Start& start : GetParam().starts) {
    emulator.device().set_reg(registers::AUTOLOADER_ADDRESS, start.address);
    emulator.device().set_reg(registers::AUTOLOADER_CONTROL, start.command);
    emulator.device().run();
    emulator.advance(100us);
    ASSERT_EQ(emulator.device().reg(registers::AUTOLOADER_CONTROL) & 0x100, 0u);
  }
  EXPECT_EQ(emulator.violations(), GetParam().violations);
}

INSTANTIATE_TEST_SUITE_P(Starts, AutoloaderFromRegistersTest, ::testing::ValuesIn(AUTOLOADER_STARTS),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

using requests::AttachRecord;

// A running application with one page (index 4) and one one-phase call
// (command 5), started by a host that marks and reads back as it should.
class OwnedRegistersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC);
    ASSERT_EQ(emulator.ioctl(fd_, requests::ATTACH, 0), 0);
    ASSERT_EQ(emulator.ioctl(fd_, requests::SET_ID, 0), 0);
    space_ = static_cast<std::uint32_t*>(
        emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    package::HostExchange exchange;
    exchange.command_page = 4;
    exchange.command_offset = 8;
    exchange.pages = {{4, 256}};
    exchange.attach_order = {4};
    package::HostCall call;
    call.name = "call";
    call.command = 5;
    call.phases = 1;
    call.inputs = {{4, 32, 0, 4}};
    call.outputs = {{4, 64, 0, 4}};
    exchange.calls = {call};
    emulator.application().configure(exchange);
    emulator.device().set_stage(EmulatedDevice::Stage::ApplicationRunning);
    emulator.device().run();

    // The session's start-up as the driver makes it, then a call staged on
    // the prepared path: its command word, and its output poisoned.
    emulator.store32(space_ + registers::HOST_INTERFACE / 4, 0x800);
    mark(registers::HSP_MARK, 1);
    ASSERT_EQ(emulator.ioctl(fd_, requests::DETACH_ALL_BUFFERS, 0), 0);
    emulator.store32(space_ + registers::HOST_INTERFACE / 4, 0x800);
    const AttachRecord record{4, 256, reinterpret_cast<std::uint64_t>(page_.data())};
    ASSERT_EQ(emulator.ioctl(fd_, requests::ATTACH_BUFFER, reinterpret_cast<unsigned long>(&record)), 0);
    mark(registers::HSP_ACKNOWLEDGE, 1);
    emulator.advance(1ms);
    ASSERT_EQ(emulator.application().taken_pages(), std::vector<std::uint32_t>{4});
    ASSERT_EQ(emulator.violations(), Lines{});
    bytes::store_le<std::uint32_t>(page_, 8, 5);
    std::fill_n(page_.begin() + 64, 4, std::uint8_t{0xA5});
  }
  void TearDown() override {
    emulator.ioctl(fd_, requests::DETACH_ALL_BUFFERS, 0);
    emulator.munmap(space_, CONFIG_SPACE_BYTES);
    emulator.close(fd_);
  }

  void mark(std::uint32_t offset, std::uint32_t value) {
    emulator.store32(space_ + offset / 4, value);
    emulator.load32(space_ + offset / 4);
  }

  Emulator emulator;

 private:
  int fd_ = -1;
  std::uint32_t* space_ = nullptr;
  std::vector<std::uint8_t> page_ = std::vector<std::uint8_t>(256, 0);
};

TEST_F(OwnedRegistersTest, AnHspRegisterChangedUnseenWhileTheApplicationOwnsThePagesIsFoundAtTheHandBack) {
  struct Row {
    const char* name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> change;  // register and the value a store leaves
    Lines violations;
  };
  const Row rows[] = {
      {"untouched", std::nullopt, {}},
      {"acknowledge cleared by the host",
       std::pair{registers::HSP_ACKNOWLEDGE, 0u},
       {"HSP acknowledge 0x3030 changed from 0x1 to 0x0 while the application owned the pages"}},
      {"mark posted by the host",
       std::pair{registers::HSP_MARK, 7u},
       {"HSP mark 0x302c changed from 0x0 to 0x7 while the application owned the pages"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Lines before = emulator.violations();
    mark(registers::HSP_ACKNOWLEDGE, 1);
    if (row.change) emulator.device().set_reg(row.change->first, row.change->second);
    emulator.advance(1ms);
    const Lines all = emulator.violations();
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end()), row.violations);
    // The next call starts from a quiet register, as a host that waited would find it.
    emulator.device().set_reg(registers::HSP_MARK, 0);
    emulator.device().set_reg(registers::HSP_ACKNOWLEDGE, 0);
  }
}

}  // namespace
}  // namespace zor::emulator
