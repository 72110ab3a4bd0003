// The running application against a host that speaks the protocol through raw
// register stores and requests: the start-up answers, the pages it takes, a
// call it computes, and each protocol violation it records.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zor/base/bytes.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::emulator {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

using requests::AttachRecord;

// One 256-byte page at index 4 with the command word at 8; call "double"
// (command 5, one phase) reads 4 bytes at 32 and writes 4 bytes at 64.
package::HostExchange exchange() {
  package::HostExchange exchange;
  exchange.command_page = 4;
  exchange.command_offset = 8;
  exchange.pages = {{4, 256}};
  exchange.attach_order = {4};
  package::HostCall call;
  call.name = "double";
  call.command = 5;
  call.phases = 1;
  call.inputs = {{4, 32, 0, 4}};
  call.outputs = {{4, 64, 0, 4}};
  exchange.calls = {call};
  return exchange;
}

Bytes counting_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// A host written out by hand: it opens the node, maps the registers and owns one page.
class Host {
 public:
  Host() {
    fd = emulator.open("/dev/zor0", O_RDWR | O_CLOEXEC);
    EXPECT_EQ(emulator.ioctl(fd, requests::ATTACH, 0), 0);
    EXPECT_EQ(emulator.ioctl(fd, requests::SET_ID, 0), 0);
    space = static_cast<std::uint32_t*>(
        emulator.mmap(nullptr, CONFIG_SPACE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    application().configure(exchange());
    application().set_function([](const package::HostCall&, std::span<const std::uint8_t> input) {
      Bytes output(input.begin(), input.end());
      for (auto& byte : output) byte = static_cast<std::uint8_t>(byte * 2);
      return output;
    });
    emulator.device().set_stage(EmulatedDevice::Stage::ApplicationRunning);
    emulator.device().run();
  }
  ~Host() {
    emulator.ioctl(fd, requests::DETACH_ALL_BUFFERS, 0);
    emulator.munmap(space, CONFIG_SPACE_BYTES);
    emulator.close(fd);
  }

  RunningApplication& application() { return emulator.application(); }
  void store(std::uint32_t offset, std::uint32_t value) { emulator.store32(space + offset / 4, value); }
  std::uint32_t load(std::uint32_t offset) { return emulator.load32(space + offset / 4); }
  // The start mark, after the write to the host interface register that goes before it.
  // The session's start mark, after the write that must precede it.
  void start_mark() {
    store(registers::HOST_INTERFACE, 0x800);
    mark(registers::HSP_MARK, 1);
  }
  void detach_all() { EXPECT_EQ(emulator.ioctl(fd, requests::DETACH_ALL_BUFFERS, 0), 0); }
  void attach() {
    store(registers::HOST_INTERFACE, 0x800);
    const AttachRecord record{4, 256, reinterpret_cast<std::uint64_t>(page.data())};
    EXPECT_EQ(emulator.ioctl(fd, requests::ATTACH_BUFFER, reinterpret_cast<unsigned long>(&record)), 0);
  }
  // A mark, read back at once as the device asks.
  void mark(std::uint32_t offset, std::uint32_t value) {
    store(offset, value);
    load(offset);
  }
  void start() {
    start_mark();
    detach_all();
    attach();
    mark(registers::HSP_ACKNOWLEDGE, 1);
    emulator.advance(1ms);
  }
  // The command word, the input at 32 and the poison over the outputs at 64.
  void stage_call(std::uint32_t command, Bytes input) {
    bytes::store_le<std::uint32_t>(page, 8, command);
    std::copy(input.begin(), input.end(), page.begin() + 32);
    std::fill(page.begin() + 64, page.begin() + 72, std::uint8_t{0xA5});
  }

  Emulator emulator;
  int fd = -1;
  std::uint32_t* space = nullptr;
  Bytes page = Bytes(256, 0);
};

TEST(RunningApplication, AnswersTheStartUpAndRunsACall) {
  Host host;
  auto& emulator = host.emulator;
  auto application = [&]() -> RunningApplication& { return host.application(); };
  auto load = [&](std::uint32_t offset) { return host.load(offset); };
  auto store = [&](std::uint32_t offset, std::uint32_t value) { host.store(offset, value); };
  auto& page = host.page;
  // The register is held until the start mark, which is answered at once.
  EXPECT_EQ(load(registers::HSP_ACKNOWLEDGE), 1u);
  host.start_mark();
  EXPECT_EQ(load(registers::HSP_MARK), 0u);
  EXPECT_EQ(load(registers::HSP_ACKNOWLEDGE), 0u);

  host.detach_all();
  host.attach();
  application().set_response_delay(300us);
  store(registers::HSP_ACKNOWLEDGE, 1);
  emulator.advance(200us);
  EXPECT_EQ(load(registers::HSP_ACKNOWLEDGE), 1u);  // still taking the pages
  emulator.advance(100us);
  EXPECT_EQ(load(registers::HSP_ACKNOWLEDGE), 0u);
  EXPECT_EQ(application().taken_pages(), std::vector<std::uint32_t>{4});

  host.stage_call(5, {1, 2, 3, 4});
  store(registers::HSP_ACKNOWLEDGE, 1);
  emulator.advance(300us);
  EXPECT_EQ(load(registers::HSP_ACKNOWLEDGE), 0u);
  EXPECT_EQ(Bytes(page.begin() + 64, page.begin() + 68), (Bytes{2, 4, 6, 8}));
  ASSERT_EQ(application().calls().size(), 1u);
  EXPECT_EQ(application().calls()[0].name, "double");
  EXPECT_EQ(application().calls()[0].input, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(application().phases(), 1u);
  EXPECT_EQ(emulator.violations(), Lines{});
}

TEST(RunningApplication, RecordsTheHostsProtocolViolations) {
  struct Row {
    std::string name;
    std::function<void(Host&)> act;
    Lines violations;
  };
  const std::vector<Row> rows = {
      {"acknowledgement before the start mark",
       [](Host& t) { t.store(registers::HSP_ACKNOWLEDGE, 1); },
       {"acknowledgement before the start mark"}},
      {"acknowledgement before the pages are attached",
       [](Host& t) {
         t.start_mark();
         t.detach_all();
         t.store(registers::HSP_ACKNOWLEDGE, 1);
       },
       {"acknowledgement before host page 4 was attached"}},
      {"command word that names no call",
       [](Host& t) {
         t.start();
         t.stage_call(6, {1, 2, 3, 4});
         t.store(registers::HSP_ACKNOWLEDGE, 1);
         t.emulator.advance(1ms);
       },
       {"command word 6 names no call"}},
      {"page written while the application owns it",
       [](Host& t) {
         t.start();
         t.stage_call(5, {1, 2, 3, 4});
         t.store(registers::HSP_ACKNOWLEDGE, 1);
         t.page[200] = 1;
         t.emulator.advance(1ms);
       },
       {"host wrote host page 4 while the application owned it"}},
      // The host's staging between calls is its right; only the write inside
      // the second call's phase counts.
      {"page written while the application owns it in a later call",
       [](Host& t) {
         t.start();
         t.stage_call(5, {1, 2, 3, 4});
         t.mark(registers::HSP_ACKNOWLEDGE, 1);
         t.emulator.advance(1ms);
         t.stage_call(5, {5, 6, 7, 8});
         t.store(registers::HSP_ACKNOWLEDGE, 1);
         t.page[201] = 1;
         t.emulator.advance(1ms);
       },
       {"host wrote host page 4 while the application owned it"}},
      {"register written while the application owns the pages",
       [](Host& t) {
         t.start();
         t.stage_call(5, {1, 2, 3, 4});
         t.mark(registers::HSP_ACKNOWLEDGE, 1);
         t.store(registers::HSP_ACKNOWLEDGE, 1);
         t.emulator.advance(1ms);
       },
       {"host wrote 0x1 to 0x3030 while the application owned the pages"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Host host;
    row.act(host);
    EXPECT_EQ(host.emulator.violations(), row.violations);
  }
}

TEST(RunningApplication, ReusesItsImagesWithoutCarryingBytesOver) {
  // "whole" reads 12 bytes at 32 and gets 8 output bytes at 64; "gappy" reads
  // image bytes 0-3 from 32 and 8-11 from 44, and its program gives only 2 of
  // its 8 output bytes. Each call finds the other's bytes in the images the
  // application reuses, and must not show them.
  Host host;
  auto exchange = ::zor::emulator::exchange();
  exchange.calls = {exchange.calls[0], exchange.calls[0]};
  exchange.calls[0].name = "whole";
  exchange.calls[0].command = 1;
  exchange.calls[0].inputs = {{4, 32, 0, 12}};
  exchange.calls[0].outputs = {{4, 64, 0, 8}};
  exchange.calls[1].name = "gappy";
  exchange.calls[1].command = 2;
  exchange.calls[1].inputs = {{4, 32, 0, 4}, {4, 44, 8, 4}};
  exchange.calls[1].outputs = {{4, 64, 0, 8}};
  host.application().configure(exchange);
  host.application().set_function([](const package::HostCall& call, std::span<const std::uint8_t>) {
    return call.name == "gappy" ? Bytes{9, 9} : Bytes(8, 0x77);
  });
  host.start();
  auto run = [&](std::uint32_t command, const Bytes& staged) {
    host.stage_call(command, staged);
    host.mark(registers::HSP_ACKNOWLEDGE, 1);
    host.emulator.advance(1ms);
    return Bytes(host.page.begin() + 64, host.page.begin() + 72);
  };

  EXPECT_EQ(run(1, Bytes(16, 0xFF)), Bytes(8, 0x77));
  EXPECT_EQ(run(2, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8}),
            (Bytes{9, 9, 0, 0, 0, 0, 0, 0}));
  const auto calls = host.application().calls();
  ASSERT_EQ(calls.size(), 2u);
  // Only the latest call keeps its images.
  EXPECT_EQ(calls[0].name, "whole");
  EXPECT_TRUE(calls[0].input.empty());
  EXPECT_TRUE(calls[0].output.empty());
  EXPECT_EQ(calls[1].input, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}));
  EXPECT_EQ(calls[1].output, (Bytes{9, 9, 0, 0, 0, 0, 0, 0}));
  const auto notes = host.emulator.device().notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "program gave 2 output bytes for call gappy, which has 8"),
            notes.end());
  EXPECT_EQ(host.emulator.violations(), Lines{});

  // A program that writes in place gets the image to write, and gives all of it.
  host.application().set_function(
      [](const package::HostCall&, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
        for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(input[i] + 1);
      });
  EXPECT_EQ(run(1, counting_bytes(16)), (Bytes{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(host.application().calls().back().output, (Bytes{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(host.emulator.violations(), Lines{});
}

TEST(RunningApplication, DoesNothingWhileTheApplicationIsNotRunning) {
  Host host;
  host.emulator.device().set_stage(EmulatedDevice::Stage::Reset);
  host.store(registers::HSP_MARK, 1);
  host.attach();
  host.store(registers::HSP_ACKNOWLEDGE, 1);
  host.emulator.advance(1ms);
  EXPECT_EQ(host.load(registers::HSP_MARK), 1u);
  EXPECT_EQ(host.load(registers::HSP_ACKNOWLEDGE), 1u);
  EXPECT_TRUE(host.application().taken_pages().empty());
}

}  // namespace
}  // namespace zor::emulator
