// The running application against the real driver's session, with one access
// of the driver's sequence dropped, moved or changed on its way to the device:
// each such host fault must be recorded as exactly the violation that names it,
// and the unchanged sequence as none.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/device.hpp"
#include "zor/driver/host_session.hpp"
#include "zor/driver/platform.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

using requests::AttachRecord;

// Forwards every platform call of the driver to the emulator, but for the
// accesses its rules pick: the n-th store of a value to a register, or the n-th
// request of a code, may be dropped, changed, or have the test's own accesses
// made just before or after it.
class FaultyPlatform final : public driver::Platform {
 public:
  using Action = std::function<void(FaultyPlatform&)>;

  explicit FaultyPlatform(Emulator& emulator) : emulator_(emulator) {}

  void drop_store(std::uint32_t offset, std::uint32_t value, std::size_t occurrence) {
    stores_.push_back({offset, value, occurrence, true, {}, {}});
  }
  void before_store(std::uint32_t offset, std::uint32_t value, std::size_t occurrence, Action action) {
    stores_.push_back({offset, value, occurrence, false, std::move(action), {}});
  }
  void after_store(std::uint32_t offset, std::uint32_t value, std::size_t occurrence, Action action) {
    stores_.push_back({offset, value, occurrence, false, {}, std::move(action)});
  }
  // Request `code` number `occurrence` succeeds without reaching the device.
  void swallow_request(unsigned long code, std::size_t occurrence) {
    requests_.push_back({code, occurrence, true, {}, {}});
  }
  void after_request(unsigned long code, std::size_t occurrence, Action action) {
    requests_.push_back({code, occurrence, false, {}, std::move(action)});
  }
  // Attach number `occurrence` reaches the device with its record changed.
  void change_attach(std::size_t occurrence, std::function<void(AttachRecord&)> change) {
    requests_.push_back({requests::ATTACH_BUFFER, occurrence, false, std::move(change), {}});
  }

  // The test's own accesses, straight to the device.
  void store(std::uint32_t offset, std::uint32_t value) {
    emulator_.store32(emulator_.device().config_space() + offset / 4, value);
  }
  // A mark of the test's own, read back at once as every mark must be.
  void mark(std::uint32_t offset, std::uint32_t value) {
    store(offset, value);
    emulator_.load32(emulator_.device().config_space() + offset / 4);
  }
  void request(unsigned long code, unsigned long argument) { EXPECT_EQ(emulator_.ioctl(fd_, code, argument), 0); }
  // The bytes of the host memory the driver attached under `index`, wherever the device was told it lies.
  std::span<std::uint8_t> attached(std::uint32_t index) const {
    const AttachRecord& record = attaches_.at(index);
    return {reinterpret_cast<std::uint8_t*>(record.address), record.size};
  }

  int open(const char* path, int flags) override { return fd_ = emulator_.open(path, flags); }
  int close(int fd) override { return emulator_.close(fd); }
  int ioctl(int fd, unsigned long code, unsigned long argument) override {
    const std::size_t occurrence = request_counts_[code]++;
    AttachRecord record{};
    if (code == requests::ATTACH_BUFFER) {
      std::memcpy(&record, reinterpret_cast<const void*>(argument), sizeof record);
      attaches_[record.index] = record;
    }
    const Action* after = nullptr;
    for (RequestRule& rule : requests_) {
      if (rule.code != code || rule.occurrence != occurrence) continue;
      if (rule.swallow) return 0;
      if (rule.change) {
        rule.change(record);
        argument = reinterpret_cast<unsigned long>(&record);
      }
      if (rule.after) after = &rule.after;
    }
    const int result = emulator_.ioctl(fd, code, argument);
    if (after != nullptr) (*after)(*this);
    return result;
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    return emulator_.mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return emulator_.munmap(address, length); }
  std::uint32_t load32(const volatile std::uint32_t* address) override { return emulator_.load32(address); }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    const auto offset =
        static_cast<std::uint32_t>(reinterpret_cast<const volatile std::uint8_t*>(address) -
                                   reinterpret_cast<const std::uint8_t*>(emulator_.device().config_space()));
    const std::size_t occurrence = store_counts_[{offset, value}]++;
    bool drop = false;
    std::vector<const Action*> after;
    for (const StoreRule& rule : stores_) {
      if (rule.offset != offset || rule.value != value || rule.occurrence != occurrence) continue;
      drop = drop || rule.drop;
      if (rule.before) rule.before(*this);
      if (rule.after) after.push_back(&rule.after);
    }
    if (!drop) emulator_.store32(address, value);
    for (const Action* action : after) (*action)(*this);
  }
  std::chrono::nanoseconds monotonic_now() override { return emulator_.monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { emulator_.sleep_for(duration); }
  std::size_t page_size() override { return emulator_.page_size(); }
  int block_all_signals() override { return emulator_.block_all_signals(); }

 private:
  struct StoreRule {
    std::uint32_t offset;
    std::uint32_t value;
    std::size_t occurrence;
    bool drop;
    Action before;
    Action after;
  };
  struct RequestRule {
    unsigned long code;
    std::size_t occurrence;
    bool swallow;
    std::function<void(AttachRecord&)> change;
    Action after;
  };

  Emulator& emulator_;
  int fd_ = -1;
  std::vector<StoreRule> stores_;
  std::vector<RequestRule> requests_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> store_counts_;
  std::map<unsigned long, std::size_t> request_counts_;
  std::map<std::uint32_t, AttachRecord> attaches_;
};

package::HostCall call(std::string name, std::uint32_t command, std::uint32_t phases,
                       std::vector<package::HostSlice> inputs, std::vector<package::HostSlice> outputs) {
  package::HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = phases;
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

// Three pages, laid out at 0 (page 0), 0x1000 (page 1) and 0x2000 (page 2),
// attached in the order 2, 0, 1; the command word at the start of page 0.
// "stream" (5 phases) reads and writes the same 8 bytes of page 2, so it is
// streamed; "graph" (2 phases) reads page 1 and writes page 2 and page 0, apart.
package::HostExchange exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = 0x2A;
  exchange.pages = {{0, 256}, {1, 100}, {2, 5000}};
  exchange.attach_order = {2, 0, 1};
  exchange.command_page = 0;
  exchange.command_offset = 0;
  exchange.calls = {call("stream", 5, 5, {{2, 100, 0, 8}}, {{2, 100, 0, 8}}),
                    call("graph", 7, 2, {{1, 0, 0, 8}}, {{2, 16, 0, 4}, {0, 64, 4, 4}})};
  return exchange;
}

// What the application computes: each output byte is an input byte xor 0x5A.
Bytes xor_5a(const package::HostCall& call, std::span<const std::uint8_t> input) {
  std::uint64_t length = 0;
  for (const package::HostSlice& slice : call.outputs) length = std::max(length, slice.file_offset + slice.size);
  Bytes output(length);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(input[i % input.size()] ^ 0x5A);
  return output;
}

const Bytes INPUT = {1, 2, 3, 4, 5, 6, 7, 8};

// The stores of 1 to the HSP acknowledge register, counted from 0: the pages'
// hand-over, then stream's five phases, then graph's two.
constexpr std::size_t GRAPH_FIRST_HAND_OVER = 6;
constexpr std::size_t GRAPH_LAST_HAND_OVER = 7;

struct Session {
  Bytes stream;
  Bytes graph;
};

// The driver's whole session through `host`: start, stream, graph, end.
Session run_session(Emulator& emulator, FaultyPlatform& host) {
  Session outputs;
  auto device = driver::Device::open(emulator.node_path(), host);
  EXPECT_TRUE(device);
  if (!device) return outputs;
  emulator.application().configure(exchange());
  emulator.application().set_function(xor_5a);
  emulator.device().set_stage(EmulatedDevice::Stage::ApplicationRunning);
  emulator.device().run();
  auto session = driver::HostSession::create(**device, exchange());
  EXPECT_TRUE(session && session->start());
  if (!session) return outputs;
  outputs.stream = session->invoke("stream", INPUT).value_or(Bytes{});
  outputs.graph = session->invoke("graph", INPUT).value_or(Bytes{});
  return outputs;
}

TEST(SessionViolations, EachHostFaultIsTheViolationThatNamesIt) {
  using registers::HOST_INTERFACE;
  using registers::HSP_ACKNOWLEDGE;
  using registers::HSP_MARK;
  struct Row {
    std::string name;
    std::function<void(FaultyPlatform&)> inject;
    std::function<Lines(const FaultyPlatform&)> violations;
  };
  auto lines = [](Lines expected) { return [expected](const FaultyPlatform&) { return expected; }; };
  static Bytes stray_page(64);
  const std::vector<Row> rows = {
      {"the driver's own sequence", [](FaultyPlatform&) {}, lines({})},
      {"no write of 0x800 to the host interface before the start mark",
       [](FaultyPlatform& host) { host.drop_store(HOST_INTERFACE, 0x800, 0); },
       lines({"start mark posted to HSP mark register 0x302c without a write of 0x800 to host interface register "
              "0x3044 before it"})},
      {"the write of 0x800 moved after the start mark",
       [](FaultyPlatform& host) {
         host.drop_store(HOST_INTERFACE, 0x800, 0);
         host.after_request(requests::DETACH_ALL_BUFFERS, 0, [](FaultyPlatform& h) { h.store(HOST_INTERFACE, 0x800); });
       },
       lines({"start mark posted to HSP mark register 0x302c without a write of 0x800 to host interface register "
              "0x3044 before it"})},
      {"no write of 0x800 before the second page's attach",
       [](FaultyPlatform& host) { host.drop_store(HOST_INTERFACE, 0x800, 2); },
       lines({"host page 0 attached without a write of 0x800 to host interface register 0x3044 before it"})},
      {"no detach-all request before the attaches",
       [](FaultyPlatform& host) { host.swallow_request(requests::DETACH_ALL_BUFFERS, 0); },
       lines({"host pages handed over without a detach-all request between the start mark and their attaches"})},
      {"a page the host exchange does not declare",
       [](FaultyPlatform& host) {
         host.after_request(requests::ATTACH_BUFFER, 2, [](FaultyPlatform& h) {
           h.store(HOST_INTERFACE, 0x800);
           const AttachRecord record{9, static_cast<std::uint32_t>(stray_page.size()),
                                     reinterpret_cast<std::uint64_t>(stray_page.data())};
           h.request(requests::ATTACH_BUFFER, reinterpret_cast<unsigned long>(&record));
         });
       },
       lines({"host page 9 attached, which the application's host exchange does not declare"})},
      {"a page attached at another size",
       [](FaultyPlatform& host) { host.change_attach(1, [](AttachRecord& page0) { page0.size = 128; }); },
       lines({"host page 0 attached with 128 bytes, expected 256"})},
      // Within the page's own slot of the arena, so that nothing outside it is reached.
      {"a page attached at another place in the arena",
       [](FaultyPlatform& host) { host.change_attach(2, [](AttachRecord& page1) { page1.address += 0x200; }); },
       [](const FaultyPlatform& host) {
         // Page 2, the first attached, shows where the arena lies.
         const auto arena = reinterpret_cast<std::uint64_t>(host.attached(2).data()) - 0x2000;
         return Lines{
             fmt::format("host page 1 attached at {:#x}, expected {:#x}: 0x1000 bytes into the arena whose "
                         "host page 2 lies at {:#x}",
                         arena + 0x1200, arena + 0x1000, arena + 0x2000)};
       }},
      {"an output byte not poisoned before the call is handed over",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER,
                           [](FaultyPlatform& h) { h.attached(0)[64 + 2] = 0; });
       },
       lines({"output slice 1 of call graph held 0x0 at byte 0x42 of host page 0 when the call was handed over, "
              "expected the poison 0xa5"})},
      {"a page detached while the application owns it",
       [](FaultyPlatform& host) {
         host.after_store(HSP_ACKNOWLEDGE, 1, GRAPH_LAST_HAND_OVER,
                          [](FaultyPlatform& h) { h.request(requests::DETACH_BUFFER, 1); });
       },
       lines({"host page 1 detached while the application owned it"})},
      // The device is never asked to let go of the pages, and the driver unmaps them.
      {"the arena unmapped under attached pages",
       [](FaultyPlatform& host) {
         for (std::size_t detach = 0; detach < 3; ++detach) host.swallow_request(requests::DETACH_BUFFER, detach);
       },
       lines({"host memory of buffer index 0 unmapped while attached",
              "host memory of buffer index 1 unmapped while attached",
              "host memory of buffer index 2 unmapped while attached"})},
      {"a mark during a call",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_LAST_HAND_OVER, [](FaultyPlatform& h) { h.mark(HSP_MARK, 2); });
       },
       lines({"host wrote 0x2 to HSP mark register 0x302c during call graph, expected no mark before its last phase "
              "is handed back"})},
      {"a mark between calls",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER, [](FaultyPlatform& h) { h.mark(HSP_MARK, 3); });
       },
       lines({"host wrote 0x3 to HSP mark register 0x302c during the session, expected only a start mark (1)"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emulator;
    FaultyPlatform host(emulator);
    row.inject(host);
    run_session(emulator, host);
    EXPECT_EQ(emulator.violations(), row.violations(host));
  }
}

// The device cannot see a memory read, so an early read of the outputs is no
// violation: the host reads what lies there before the hand-back (the poison
// of a prepared call, what the host itself left for a streamed one), and only
// the hand-back brings the results.
TEST(SessionViolations, OutputsReadBeforeTheHandBackHoldWhatTheHostLeft) {
  struct Row {
    std::string name;
    std::size_t hand_over;  // read right after this store of 1 to the HSP acknowledge register
    std::vector<package::HostSlice> outputs;
    Bytes early;
  };
  const std::vector<Row> rows = {
      // Both slices of graph's last phase, still poisoned.
      {"prepared", GRAPH_LAST_HAND_OVER, exchange().calls[1].outputs, Bytes(8, 0xA5)},
      // stream's phase 2 writes its output batch over the input bytes the host put there.
      {"streamed", 3, exchange().calls[0].outputs, INPUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emulator;
    FaultyPlatform host(emulator);
    Bytes early;
    host.after_store(registers::HSP_ACKNOWLEDGE, 1, row.hand_over, [&](FaultyPlatform& h) {
      for (const package::HostSlice& slice : row.outputs) {
        const auto bytes = h.attached(slice.page).subspan(slice.page_offset, slice.size);
        early.insert(early.end(), bytes.begin(), bytes.end());
      }
    });
    const Session outputs = run_session(emulator, host);
    EXPECT_EQ(early, row.early);
    EXPECT_EQ(outputs.stream, xor_5a(exchange().calls[0], INPUT));
    EXPECT_EQ(outputs.graph, xor_5a(exchange().calls[1], INPUT));
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

}  // namespace
}  // namespace zor::emulator
