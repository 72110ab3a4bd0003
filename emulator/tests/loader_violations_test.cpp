// The load (and the marks of the session after it) as the real driver makes
// them, with one host access dropped, changed or added on its way to the
// emulated device: each such fault is exactly one violation that names what
// the device expected, and the untouched sequence none.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "replaced_mappings.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/loader.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/package/digest.hpp"
#include "zor/program_description/program_description.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::emulator {
namespace {

using Lines = std::vector<std::string>;

// One register access of the host, as the fault sees it on its way.
struct HostAccess {
  bool store;
  std::uint32_t offset;
  std::uint32_t value;  // the value stored, or the value a forwarded load returned
};

class FaultyHost;
// Decides the fate of one access before it reaches the device: true forwards
// it (a store with the value as the fault left it), false drops it (a dropped
// load reads the register's memory, unseen by the device).
using Fault = std::function<bool(FaultyHost&, HostAccess&)>;

// A host platform that hands every call to the emulator, but lets a fault
// look at each register access first.
class FaultyHost final : public driver::Platform {
 public:
  FaultyHost(Emulator& emulator, Fault fault) : emulator_(emulator), fault_(std::move(fault)) {}

  Emulator& emulator() { return emulator_; }
  // The host's memory under buffer `index` unmapped and replaced by zeroed memory.
  void unmap_buffer(std::uint32_t index) {
    EXPECT_TRUE(replaced_.replace(emulator_, emulator_.device().host_buffer(index).data()));
  }
  const testing::ReplacedMappings& replaced() const { return replaced_; }
  // A store of the test's own, straight to the device.
  void store(std::uint32_t offset, std::uint32_t value) {
    emulator_.store32(emulator_.device().config_space() + offset / 4, value);
  }

  int open(const char* path, int flags) override { return emulator_.open(path, flags); }
  int close(int fd) override { return emulator_.close(fd); }
  int ioctl(int fd, unsigned long request, unsigned long argument) override {
    return emulator_.ioctl(fd, request, argument);
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    void* mapped = emulator_.mmap(address, length, protection, flags, fd, offset);
    if (fd != -1 && mapped != MAP_FAILED) base_ = static_cast<const volatile std::uint32_t*>(mapped);
    if (fd == -1) replaced_.mapped(mapped, length);
    return mapped;
  }
  int munmap(void* address, std::size_t length) override {
    if (replaced_.unmap_replaced(address, length)) return 0;
    return emulator_.munmap(address, length);
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    HostAccess access{false, offset_of(address), *address};
    if (fault_ && !fault_(*this, access)) return *address;
    return emulator_.load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    HostAccess access{true, offset_of(address), value};
    if (fault_ && !fault_(*this, access)) return;
    emulator_.store32(address, access.value);
  }
  std::chrono::nanoseconds monotonic_now() override { return emulator_.monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { emulator_.sleep_for(duration); }
  std::size_t page_size() override { return emulator_.page_size(); }
  int block_all_signals() override { return emulator_.block_all_signals(); }

 private:
  std::uint32_t offset_of(const volatile std::uint32_t* address) const {
    return static_cast<std::uint32_t>((address - base_) * 4);
  }

  Emulator& emulator_;
  Fault fault_;
  const volatile std::uint32_t* base_ = nullptr;
  testing::ReplacedMappings replaced_;
};

bool is_store(const HostAccess& access, std::uint32_t offset) { return access.store && access.offset == offset; }
bool is_load(const HostAccess& access, std::uint32_t offset) { return !access.store && access.offset == offset; }

// Drops the `nth` access (from 0) that `matches`.
Fault drop_nth(std::size_t nth, std::function<bool(FaultyHost&, const HostAccess&)> matches) {
  return [nth, matches, seen = std::size_t{0}](FaultyHost& host, HostAccess& access) mutable {
    return !matches(host, access) || seen++ != nth;
  };
}

// Drops the first access that `matches`.
Fault drop_first(std::function<bool(FaultyHost&, const HostAccess&)> matches) {
  return drop_nth(0, std::move(matches));
}

// Whether `access` is the reset of the autoloader before a load's descriptor words.
bool is_autoloader_reset(const HostAccess& access) {
  return is_store(access, registers::AUTOLOADER_CONTROL) && access.value == 0;
}

// The first access that `matches` in the second load, which begins with the autoloader's second reset.
std::function<bool(FaultyHost&, const HostAccess&)> in_second_load(
    std::function<bool(FaultyHost&, const HostAccess&)> matches) {
  return [matches, resets = 0](FaultyHost& host, const HostAccess& access) mutable {
    if (is_autoloader_reset(access)) ++resets;
    return resets == 2 && matches(host, access);
  };
}

// Does `action` once, as the first access that `matches` goes on to the device.
Fault before_first(std::function<bool(FaultyHost&, const HostAccess&)> matches,
                   std::function<void(FaultyHost&)> action) {
  return [matches, action, done = false](FaultyHost& host, HostAccess& access) mutable {
    if (!done && matches(host, access)) {
      done = true;
      action(host);
    }
    return true;
  };
}

// Changes the value of the `nth` store (from 0) that `matches`.
Fault change_store(std::size_t nth, std::function<bool(const HostAccess&)> matches,
                   std::function<std::uint32_t(std::uint32_t)> change) {
  return [=, seen = std::size_t{0}](FaultyHost&, HostAccess& access) mutable {
    if (access.store && matches(access) && seen++ == nth) access.value = change(access.value);
    return true;
  };
}

// The first load of the HSP mark register right after a hand-over mark.
std::function<bool(FaultyHost&, const HostAccess&)> mark_read_back() {
  return [after_mark = false](FaultyHost&, const HostAccess& access) mutable {
    const bool read_back = after_mark && is_load(access, registers::HSP_MARK);
    after_mark = is_store(access, registers::HSP_MARK) && access.value == 1;
    return read_back;
  };
}

bool transport_holds_sentinel(FaultyHost& host) {
  const auto transport = host.emulator().device().host_buffer(0);
  return transport.size() >= 8 &&
         std::all_of(transport.begin(), transport.begin() + 8, [](auto b) { return b == 0xFF; });
}

const std::uint32_t STARTUP_MARK = writers::make_sample_set().application.host_exchange.startup_mark;

struct LoadFault {
  const char* name;
  Fault fault;
  Lines violations;
  int loads = 1;  // one after the other on one device
  friend void PrintTo(const LoadFault& row, std::ostream* out) { *out << row.name; }
};

const std::vector<LoadFault> LOAD_FAULTS = {
    {"none", nullptr, {}},
    {"none, in two loads", nullptr, {}, 2},
    {"no read-back after 32 autoloader words",
     drop_first([](FaultyHost&, const HostAccess& a) { return is_load(a, registers::AUTOLOADER_CONTROL); }),
     {"autoloader control 0x2068 not read back after autoloader data word 32, before the next register access: a "
      "store to autoloader data 0x2070"}},
    {"no read-back after a hand-over mark",
     drop_first(mark_read_back()),
     {"HSP mark 0x302c not read back after mark 1: 1 load of it and then a wait, expected the read-back before the "
      "wait's first load"}},
    {"no reset before the descriptor words",
     drop_first(
         [](FaultyHost&, const HostAccess& a) { return is_store(a, registers::AUTOLOADER_CONTROL) && a.value == 0; }),
     {"autoloader data word written before the reset: autoloader control 0x2068 must be written 0 before the "
      "descriptor words"}},
    {"stray bit in the start that takes the descriptor",
     change_store(
         0, [](const HostAccess& a) { return a.offset == registers::AUTOLOADER_CONTROL && (a.value & 0x100000) != 0; },
         [](std::uint32_t value) { return value | 0x1000; }),
     {"autoloader start 0x10113f that takes the descriptor has stray bits 0x1000, expected only bits 0 to 5, 8 and "
      "20"}},
    {"tile start for one tile more than loaded",
     change_store(
         0,
         [](const HostAccess& a) {
           return a.offset == registers::AUTOLOADER_CONTROL && (a.value & 0x100) != 0 && (a.value & 0x100000) == 0;
         },
         [](std::uint32_t value) { return value + (1u << 9); }),
     {"execute sentinel after 64 tiles were loaded, but the autoloader's tile start placed the secondary loader on 65 "
      "tiles"}},
    {"no wait before the execute sentinel",
     drop_first([](FaultyHost& host, const HostAccess& a) {
       return is_load(a, registers::HSP_MARK) && transport_holds_sentinel(host);
     }),
     {"execute sentinel handed over on HSP mark 0x302c without a wait: the mark was not read 0 after the sentinel was "
      "in the transport buffer"}},
    {"host write to the transport buffer while the device owns it",
     [read_back = mark_read_back(), written = false](FaultyHost& host, HostAccess& access) mutable {
       if (read_back(host, access) && !written) {
         written = true;
         host.emulator().device().host_buffer(0)[0x800] ^= 1;
       }
       return true;
     },
     {"hand-over 0: host wrote the transport buffer (index 0) between its mark and the mark's clearing"}},
    // Each check holds in the second load on the device as in the first, and for
    // every group of words, not only the first.
    {"no read-back after autoloader words 33 to 64",
     drop_nth(1, [](FaultyHost&, const HostAccess& a) { return is_load(a, registers::AUTOLOADER_CONTROL); }),
     {"autoloader control 0x2068 not read back after autoloader data word 64, before the next register access: a "
      "store to autoloader data 0x2070"}},
    {"no read-back after 32 autoloader words of the second load",
     drop_first(
         in_second_load([](FaultyHost&, const HostAccess& a) { return is_load(a, registers::AUTOLOADER_CONTROL); })),
     {"autoloader control 0x2068 not read back after autoloader data word 32, before the next register access: a "
      "store to autoloader data 0x2070"},
     2},
    // The first load's words stay collected, and the autoloader takes the second's with them.
    {"no reset before the second load's descriptor words",
     drop_nth(1, [](FaultyHost&, const HostAccess& a) { return is_autoloader_reset(a); }),
     {"autoloader data word written before the reset: autoloader control 0x2068 must be written 0 before the "
      "descriptor words",
      "autoloader descriptor address 0x2000400 for 2 KiB", "autoloader tile address 0x209c001 for 2 KiB"},
     2},
    {"tile start for one tile fewer than loaded",
     change_store(
         0,
         [](const HostAccess& a) {
           return a.offset == registers::AUTOLOADER_CONTROL && (a.value & 0x100) != 0 && (a.value & 0x100000) == 0;
         },
         [](std::uint32_t value) { return value - (1u << 9); }),
     {"execute sentinel after 64 tiles were loaded, but the autoloader's tile start placed the secondary loader on 63 "
      "tiles"}},
    {"tile start for one tile more than loaded, in the second load",
     change_store(
         1,
         [](const HostAccess& a) {
           return a.offset == registers::AUTOLOADER_CONTROL && (a.value & 0x100) != 0 && (a.value & 0x100000) == 0;
         },
         [](std::uint32_t value) { return value + (1u << 9); }),
     {"execute sentinel after 64 tiles were loaded, but the autoloader's tile start placed the secondary loader on 65 "
      "tiles"},
     2},
    {"host write to the transport buffer during the execute sentinel's hand-over",
     [read_back = mark_read_back(), written = false](FaultyHost& host, HostAccess& access) mutable {
       if (read_back(host, access) && transport_holds_sentinel(host) && !written) {
         written = true;
         host.emulator().device().host_buffer(0)[0x800] ^= 1;
       }
       return true;
     },
     {"hand-over 1: host wrote the transport buffer (index 0) between its mark and the mark's clearing"}},
    {"a load register slipped after the first hand-over",
     before_first(
         [](FaultyHost&, const HostAccess& a) { return is_store(a, registers::HSP_MARK) && a.value == STARTUP_MARK; },
         [](FaultyHost& host) { host.store(registers::HOST_INTERFACE, 0); }),
     {fmt::format("register 0x3044 held 0x0 when mark {} was posted, expected 0x800", STARTUP_MARK)}},
    // The device lets go of the buffer at once: its digest at the mark's clearing
    // reads nothing, and the memory mapped in its place stays untouched.
    {"the transport buffer unmapped during the execute sentinel's hand-over",
     [read_back = mark_read_back(), unmapped = false](FaultyHost& host, HostAccess& access) mutable {
       if (read_back(host, access) && transport_holds_sentinel(host) && !unmapped) {
         unmapped = true;
         host.unmap_buffer(0);
       }
       return true;
     },
     {"host memory of buffer index 0 unmapped while attached"}},
};

class LoadFaultTest : public ::testing::TestWithParam<LoadFault> {};

TEST_P(LoadFaultTest, IsExactlyTheViolationThatNamesIt) {
  Emulator emulator;
  FaultyHost host(emulator, GetParam().fault);
  auto device = driver::Device::open(emulator.node_path(), host);
  ASSERT_TRUE(device) << device.error().debug();
  emulator.device().set_reg(registers::CCSR, 0xFFFFFFFF);
  const writers::SampleSet sample = writers::make_sample_set();
  auto loader = driver::Loader::create(**device, sample.bootloader);
  ASSERT_TRUE(loader) << loader.error().debug();
  for (int load = 0; load < GetParam().loads; ++load) {
    SCOPED_TRACE(load);
    const auto loaded = loader->load(sample.application, STARTUP_MARK);
    ASSERT_TRUE(loaded) << loaded.error().debug();
  }
  EXPECT_EQ(emulator.violations(), GetParam().violations);
  EXPECT_TRUE(host.replaced().untouched()) << "the device wrote memory unmapped under it";
}

// The host chooses its load's final mark; the device cannot tell a mark chosen
// on purpose from a slip, so a start mark other than the application's own
// (the start-up mark it describes, or the batch count where it names none) is
// a note that names both, not a violation.
TEST(LoadStartMark, AMarkOtherThanTheApplicationsIsANoteNamingBoth) {
  struct Row {
    std::string name;
    std::uint32_t described;   // the description's start-up mark; 0 names none
    std::uint32_t final_mark;  // what the host passes its load; 0 is the batch count
    Lines notes;
  };
  const std::vector<Row> rows = {
      {"the described start-up mark", STARTUP_MARK, STARTUP_MARK, {}},
      {"another start-up mark",
       STARTUP_MARK,
       STARTUP_MARK + 1,
       {fmt::format("start mark {} on HSP mark 0x302c, expected {}: the start-up mark the application on tile 0 "
                    "describes",
                    STARTUP_MARK + 1, STARTUP_MARK)}},
      {"the batch count where none is described", 0, 0, {}},
      {"another mark where none is described",
       0,
       5,
       {"start mark 5 on HSP mark 0x302c, expected 1: the batch count, as the application on tile 0 names no "
        "start-up mark"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writers::SampleSet sample = writers::make_sample_set();
    package::Blob& described = sample.application.blobs[0];
    auto description = decode(described.bytes);
    ASSERT_TRUE(description);
    description->exchange.startup_mark = row.described;
    described.bytes = encode(*description);
    described.digest = package::sha256(described.bytes);
    Emulator emulator;
    auto device = driver::Device::open(emulator.node_path(), emulator);
    ASSERT_TRUE(device) << device.error().debug();
    auto loader = driver::Loader::create(**device, sample.bootloader);
    ASSERT_TRUE(loader) << loader.error().debug();
    const auto loaded = loader->load(sample.application, row.final_mark);
    ASSERT_TRUE(loaded) << loaded.error().debug();
    Lines notes;
    for (const std::string& note : emulator.device().notes()) {
      if (note.starts_with("start mark")) notes.push_back(note);
    }
    EXPECT_EQ(notes, row.notes);
    EXPECT_EQ(emulator.violations(), Lines{});
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, LoadFaultTest, ::testing::ValuesIn(LOAD_FAULTS), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// The first load of `offset` right after a mark on it, once the application runs.
std::function<bool(FaultyHost&, const HostAccess&)> session_read_back(std::uint32_t offset) {
  return [offset, after_mark = false](FaultyHost& host, const HostAccess& access) mutable {
    const bool read_back = after_mark && is_load(access, offset);
    after_mark = is_store(access, offset) && access.value == 1 &&
                 host.emulator().device().stage() == EmulatedDevice::Stage::ApplicationRunning;
    return read_back;
  };
}

// Drops every access that `matches`.
Fault drop_all(std::function<bool(FaultyHost&, const HostAccess&)> matches) {
  return [matches](FaultyHost& host, HostAccess& access) { return !matches(host, access); };
}

// The loads of `offset` that follow a mark on it, once the application runs, up to `count` of them in a row.
std::function<bool(FaultyHost&, const HostAccess&)> session_loads_after_mark(std::uint32_t offset, int count) {
  return [offset, count, left = 0](FaultyHost& host, const HostAccess& access) mutable {
    const bool follows = left > 0 && is_load(access, offset);
    left = follows ? left - 1 : 0;
    if (is_store(access, offset) && access.value == 1 &&
        host.emulator().device().stage() == EmulatedDevice::Stage::ApplicationRunning) {
      left = count;
    }
    return follows;
  };
}

const std::vector<LoadFault> SESSION_FAULTS = {
    {"none", nullptr, {}},
    // The session's first mark is followed by a wait on the other register.
    // The host's look for the mark's clearing is a load of it as well: gone
    // with the read-back, the wait's load comes next.
    {"no read-back after the start-up mark",
     drop_all(session_loads_after_mark(registers::HSP_MARK, 2)),
     {"HSP mark 0x302c not read back after mark 1, before the next register access: a load of HSP acknowledge "
      "0x3030"}},
    {"no read-back after a hand-over to the application",
     drop_first(session_read_back(registers::HSP_ACKNOWLEDGE)),
     {"HSP acknowledge 0x3030 not read back after mark 1: 1 load of it and then a wait, expected the read-back "
      "before the wait's first load"}},
};

class SessionMarkFaultTest : public ::testing::TestWithParam<LoadFault> {};

TEST_P(SessionMarkFaultTest, IsExactlyTheViolationThatNamesIt) {
  Emulator emulator;
  FaultyHost host(emulator, GetParam().fault);
  const writers::SampleSet sample = writers::make_sample_set();
  auto runtime = runtime::Runtime::open(emulator.node_path(), sample.configuration, host);
  ASSERT_TRUE(runtime) << runtime.error().debug();
  const auto loaded = runtime->load(sample.application, sample.bootloader);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  auto session = runtime->host_session(sample.application);
  ASSERT_TRUE(session) << session.error().debug();
  const auto started = session->start();
  ASSERT_TRUE(started) << started.error().debug();
  const auto output = session->invoke(sample.calls[0].name, sample.calls[0].input);
  ASSERT_TRUE(output) << output.error().debug();
  EXPECT_EQ(*output, sample.calls[0].expected_output);
  EXPECT_EQ(emulator.violations(), GetParam().violations);
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionMarkFaultTest, ::testing::ValuesIn(SESSION_FAULTS), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
}  // namespace zor::emulator
