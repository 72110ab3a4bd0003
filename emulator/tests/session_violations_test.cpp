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

#include "replaced_mappings.hpp"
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
  // From the store of 1 to the HSP mark register number `occurrence` to the
  // next store to it, the host's loads of it still reach the device but read 0:
  // the host believes its mark taken at once.
  void mark_reads_taken_after(std::size_t occurrence) { mark_read_as_taken_after_ = occurrence; }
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
  // The host's memory under page `index` (the whole arena) unmapped and replaced by zeroed memory.
  void unmap_arena_of(std::uint32_t index) { EXPECT_TRUE(replaced_.replace(emulator_, attached(index).data())); }
  const testing::ReplacedMappings& replaced() const { return replaced_; }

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
    void* mapped = emulator_.mmap(address, length, protection, flags, fd, offset);
    if (fd == -1) replaced_.mapped(mapped, length);
    return mapped;
  }
  int munmap(void* address, std::size_t length) override {
    if (replaced_.unmap_replaced(address, length)) return 0;
    return emulator_.munmap(address, length);
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    const std::uint32_t value = emulator_.load32(address);
    return mark_reads_taken_ && offset_of(address) == registers::HSP_MARK ? value & ~registers::HSP_MARK_MASK : value;
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    const auto offset = offset_of(address);
    const std::size_t occurrence = store_counts_[{offset, value}]++;
    if (offset == registers::HSP_MARK) {
      mark_reads_taken_ = value == 1 && mark_read_as_taken_after_ == occurrence;
    }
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
  std::uint32_t offset_of(const volatile std::uint32_t* address) const {
    return static_cast<std::uint32_t>(reinterpret_cast<const volatile std::uint8_t*>(address) -
                                      reinterpret_cast<const std::uint8_t*>(emulator_.device().config_space()));
  }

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
  testing::ReplacedMappings replaced_;
  std::optional<std::size_t> mark_read_as_taken_after_;
  bool mark_reads_taken_ = false;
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

// Four pages, laid out at 0 (page 0), 0x1000 (page 1), 0x2000 (page 2) and
// 0x4000 (page 3), of which 2, 0 and 1 are attached, in that order; the command
// word at byte 64 of page 0. "stream" (5 phases) reads and writes the same 8
// bytes of page 2, so it is streamed; "graph" (2 phases) reads page 1 and
// writes pages 2 and 0, apart, one of its output slices over the command word
// (which the host writes after the poison) and one at the command word's
// offset on another page (which it poisons like any other).
package::HostExchange exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = 0x2A;
  exchange.pages = {{0, 256}, {1, 100}, {2, 5000}, {3, 64}};
  exchange.attach_order = {2, 0, 1};
  exchange.command_page = 0;
  exchange.command_offset = 64;
  exchange.calls = {call("stream", 5, 5, {{2, 100, 0, 8}}, {{2, 100, 0, 8}}),
                    call("graph", 7, 2, {{1, 0, 0, 8}}, {{2, 16, 0, 4}, {0, 64, 4, 4}, {2, 64, 8, 4}})};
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
// hand-over, then stream's five phases, then graph's two; a second session's
// come after the first's eight.
constexpr std::size_t GRAPH_FIRST_HAND_OVER = 6;
constexpr std::size_t GRAPH_LAST_HAND_OVER = 7;
// The writes of 0x800 to the host interface register: before the start mark,
// then before each of the three attaches.
constexpr std::size_t HOST_INTERFACE_WRITES_PER_SESSION = 4;

struct Session {
  Bytes stream;
  Bytes graph;
};

// The driver's whole session through `host`, `sessions` times on one device:
// start, stream, graph, end. The outputs are the last session's.
Session run_session(Emulator& emulator, FaultyPlatform& host, std::size_t sessions = 1) {
  Session outputs;
  auto device = driver::Device::open(emulator.node_path(), host);
  EXPECT_TRUE(device);
  if (!device) return outputs;
  emulator.application().configure(exchange());
  emulator.application().set_function(xor_5a);
  emulator.device().set_stage(EmulatedDevice::Stage::ApplicationRunning);
  emulator.device().run();
  for (std::size_t i = 0; i < sessions; ++i) {
    auto session = driver::HostSession::create(**device, exchange());
    EXPECT_TRUE(session && session->start());
    if (!session) return outputs;
    outputs.stream = session->invoke("stream", INPUT).value_or(Bytes{});
    outputs.graph = session->invoke("graph", INPUT).value_or(Bytes{});
  }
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
    std::size_t sessions = 1;  // on one device, one after the other
  };
  auto lines = [](Lines expected) { return [expected](const FaultyPlatform&) { return expected; }; };
  static Bytes stray_page(64);
  // The test's own attach of `index`, with the write of 0x800 that goes before it.
  static const auto attach = [](FaultyPlatform& h, std::uint32_t index, std::span<std::uint8_t> memory) {
    h.store(HOST_INTERFACE, 0x800);
    const AttachRecord record{index, static_cast<std::uint32_t>(memory.size()),
                              reinterpret_cast<std::uint64_t>(memory.data())};
    h.request(requests::ATTACH_BUFFER, reinterpret_cast<unsigned long>(&record));
  };
  // The driver's write of 0x800 number `occurrence` replaced by a write of `value`.
  static const auto host_interface_written = [](FaultyPlatform& host, std::size_t occurrence, std::uint32_t value) {
    host.drop_store(HOST_INTERFACE, 0x800, occurrence);
    host.before_store(HOST_INTERFACE, 0x800, occurrence,
                      [value](FaultyPlatform& h) { h.store(HOST_INTERFACE, value); });
  };
  const std::string start_mark_without_write =
      "start mark posted to HSP mark register 0x302c without a write of 0x800 to host interface register 0x3044 "
      "before it";
  const std::string page_0_without_write =
      "host page 0 attached without a write of 0x800 to host interface register 0x3044 before it";
  const std::vector<Row> rows = {
      {"the driver's own sequence", [](FaultyPlatform&) {}, lines({})},
      {"the driver's own sequence, twice", [](FaultyPlatform&) {}, lines({}), 2},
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
       [](FaultyPlatform& host) { host.drop_store(HOST_INTERFACE, 0x800, 2); }, lines({page_0_without_write})},
      // What the load leaves in the register is 0x800 as well: only the write counts, and only of 0x800.
      {"0x801 written to the host interface before the start mark",
       [](FaultyPlatform& host) { host_interface_written(host, 0, 0x801); }, lines({start_mark_without_write})},
      {"0 written to the host interface before the second page's attach",
       [](FaultyPlatform& host) { host_interface_written(host, 2, 0); }, lines({page_0_without_write})},
      {"no write of 0x800 before the second session's start mark",
       [](FaultyPlatform& host) { host.drop_store(HOST_INTERFACE, 0x800, HOST_INTERFACE_WRITES_PER_SESSION); },
       lines({start_mark_without_write}), 2},
      {"no write of 0x800 before a page's attach in the second session",
       [](FaultyPlatform& host) { host.drop_store(HOST_INTERFACE, 0x800, HOST_INTERFACE_WRITES_PER_SESSION + 2); },
       lines({page_0_without_write}), 2},
      {"no detach-all request before the attaches",
       [](FaultyPlatform& host) { host.swallow_request(requests::DETACH_ALL_BUFFERS, 0); },
       lines({"host pages handed over without a detach-all request between the start mark and their attaches"})},
      {"no detach-all request before the second session's attaches",
       [](FaultyPlatform& host) { host.swallow_request(requests::DETACH_ALL_BUFFERS, 1); },
       lines({"host pages handed over without a detach-all request between the start mark and their attaches"}), 2},
      {"an undeclared buffer attached between calls",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER,
                           [](FaultyPlatform& h) { attach(h, 9, stray_page); });
       },
       lines({"host page 9 attached between calls, expected attaches only between a start mark and the pages' "
              "hand-over"})},
      {"a page attached again between calls",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER, [](FaultyPlatform& h) {
           h.request(requests::DETACH_BUFFER, 1);
           attach(h, 1, h.attached(1));
         });
       },
       lines({"host page 1 attached between calls, expected attaches only between a start mark and the pages' "
              "hand-over"})},
      {"a page the host exchange lists but does not attach, attached",
       [](FaultyPlatform& host) {
         host.after_request(requests::ATTACH_BUFFER, 2, [](FaultyPlatform& h) {
           // Page 3's place in the arena, whose page 0 lies at its start.
           attach(h, 3, std::span<std::uint8_t>(h.attached(0).data() + 0x4000, 64));
         });
       },
       // The driver never detaches what it did not attach: the session's end unmaps it under the device.
       lines({"host page 3 attached, which the application's host exchange lists but does not attach",
              "host memory of buffer index 3 unmapped while attached"})},
      {"a page detached between calls",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER,
                           [](FaultyPlatform& h) { h.request(requests::DETACH_BUFFER, 1); });
       },
       lines({"host page 1 detached while the application runs"})},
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
                           [](FaultyPlatform& h) { h.attached(2)[16 + 2] = 0; });
       },
       lines({"output slice 0 of call graph held 0x0 at byte 0x12 of host page 2 when the call was handed over, "
              "expected the poison 0xa5"})},
      // The command word's exemption is the command page's: the same offset of another page is output like any.
      {"an output byte at the command word's offset of another page not poisoned",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER,
                           [](FaultyPlatform& h) { h.attached(2)[64 + 1] = 0; });
       },
       lines({"output slice 2 of call graph held 0x0 at byte 0x41 of host page 2 when the call was handed over, "
              "expected the poison 0xa5"})},
      {"a page detached while the application owns it",
       [](FaultyPlatform& host) {
         host.after_store(HSP_ACKNOWLEDGE, 1, GRAPH_LAST_HAND_OVER,
                          [](FaultyPlatform& h) { h.request(requests::DETACH_BUFFER, 1); });
       },
       lines({"host page 1 detached while the application owned it"})},
      // The device lets go of the memory as it goes: its hand-back neither reads
      // (no digest, no fault) nor writes (the outputs) the memory mapped in its place.
      {"the arena unmapped while the application owns its pages",
       [](FaultyPlatform& host) {
         host.after_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER, [](FaultyPlatform& h) { h.unmap_arena_of(0); });
       },
       lines({"host memory of buffer index 0 unmapped while attached",
              "host memory of buffer index 1 unmapped while attached",
              "host memory of buffer index 2 unmapped while attached"})},
      // Nor do the next hand-over's reads of the command word, the inputs and the poison reach it.
      {"the arena unmapped between calls",
       [](FaultyPlatform& host) {
         host.before_store(HSP_ACKNOWLEDGE, 1, GRAPH_FIRST_HAND_OVER, [](FaultyPlatform& h) { h.unmap_arena_of(0); });
       },
       lines({"host memory of buffer index 0 unmapped while attached",
              "host memory of buffer index 1 unmapped while attached",
              "host memory of buffer index 2 unmapped while attached", "hand-over without a readable command word",
              "hand-over without a readable command word"})},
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
      {"a mark other than the start mark during the start-up handshake",
       [](FaultyPlatform& host) {
         host.after_request(requests::DETACH_ALL_BUFFERS, 0, [](FaultyPlatform& h) { h.mark(HSP_MARK, 2); });
       },
       lines({"host wrote 0x2 to HSP mark register 0x302c during the start-up handshake, expected only a start mark "
              "(1)"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emulator;
    FaultyPlatform host(emulator);
    row.inject(host);
    run_session(emulator, host, row.sessions);
    EXPECT_EQ(emulator.violations(), row.violations(host));
    EXPECT_TRUE(host.replaced().untouched()) << "the device wrote memory unmapped under it";
  }
}

// In a second session on one load the host's wait on 0x3030 after its start
// mark is met at once by the 0 the first session left; nothing but the mark's
// own clearing tells the host that the application took it. Under strict
// timing the application takes the mark only after a delay, so a host that
// goes on at once (here: one that believes its mark taken as soon as it is
// written) detaches and attaches before the new session began: a violation by
// name. The driver waits for the mark's clearing, briefly, and passes. The
// default timing takes the mark at once and cannot tell the two apart.
TEST(SessionViolations, ASecondSessionGoingOnBeforeItsStartMarkIsTakenIsSeenUnderStrictTiming) {
  struct Row {
    std::string name;
    bool strict;
    std::optional<std::size_t> mark_believed_taken;  // the session whose start mark the host does not wait for
    Lines violations;
  };
  const std::vector<Row> rows = {
      {"strict timing, the driver's sequence", true, std::nullopt, {}},
      {"strict timing, the first session's host going on at once", true, 0, {}},
      {"strict timing, the second session's host going on at once",
       true,
       1,
       {"detach-all request before the application took the start mark on HSP mark register 0x302c: the host's wait "
        "on HSP acknowledge register 0x3030 was met by the 0 the previous session left"}},
      {"default timing, the second session's host going on at once", false, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Emulator emulator;
    emulator.set_strict_timing(row.strict);
    FaultyPlatform host(emulator);
    if (row.mark_believed_taken) host.mark_reads_taken_after(*row.mark_believed_taken);
    const Session outputs = run_session(emulator, host, 2);
    EXPECT_EQ(outputs.stream, xor_5a(exchange().calls[0], INPUT));
    EXPECT_EQ(outputs.graph, xor_5a(exchange().calls[1], INPUT));
    EXPECT_EQ(emulator.violations(), row.violations);
  }
}

// The driver poisons a prepared call's outputs before it writes the command
// word, so a command word inside an output slice reaches the device: in the
// other order the poison would cover it, and the device would read no call.
TEST(SessionViolations, TheCommandWordInsideAnOutputSliceSurvivesThePoison) {
  Emulator emulator;
  FaultyPlatform host(emulator);
  const Session outputs = run_session(emulator, host);
  ASSERT_EQ(exchange().command_offset, exchange().calls[1].outputs[1].page_offset);
  EXPECT_EQ(outputs.graph, xor_5a(exchange().calls[1], INPUT));
  ASSERT_FALSE(emulator.application().calls().empty());
  EXPECT_EQ(emulator.application().calls().back().name, "graph");
  EXPECT_EQ(emulator.violations(), Lines{});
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
      // The second slice holds the command word, written over its poison.
      {"prepared",
       GRAPH_LAST_HAND_OVER,
       exchange().calls[1].outputs,
       {0xA5, 0xA5, 0xA5, 0xA5, 7, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5}},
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
