// The tracing platform reports to its observer exactly what reached the device.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/device.hpp"
#include "zor/driver/kernel_interface.hpp"
#include "zor/driver/tracing_platform.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::driver {
namespace {

using Lines = std::vector<std::string>;

// The emulator's own notation for a call, to compare with its access log.
std::string describe(const PlatformCall& call) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // kind added later.
  switch (call.kind) {
    case PlatformCall::Kind::Open: return "open";
    case PlatformCall::Kind::Close: return "close";
    case PlatformCall::Kind::MapConfig: return "mmap";
    case PlatformCall::Kind::UnmapConfig: return "munmap";
    case PlatformCall::Kind::MapHostMemory: return fmt::format("map host memory {:#x} {}", call.bytes, call.result);
    case PlatformCall::Kind::UnmapHostMemory: return fmt::format("unmap host memory {:#x} {}", call.bytes, call.result);
    case PlatformCall::Kind::Request:
      // These three requests carry a pointer, whose value says nothing useful and can change
      // between runs, so only its presence is noted. The others carry a plain number, which is
      // compared.
      return call.request == request::ATTACH_BUFFER || call.request == request::MAILBOX ||
                     call.request == request::SET_SECONDARY_ID
                 ? fmt::format("ioctl {:#x} ptr", call.request)
                 : fmt::format("ioctl {:#x} {:#x}", call.request, call.argument);
    case PlatformCall::Kind::Load: return fmt::format("load {:#x} {:#x}", call.offset, call.value);
    case PlatformCall::Kind::Store: return fmt::format("store {:#x} {:#x}", call.offset, call.value);
  }
  return "?";
}

TEST(TracingPlatform, ReportsEveryDeviceAccessInTheOrderTheDeviceSawIt) {
  emulator::Emulator emulator;
  Lines observed;
  TracingPlatform platform(emulator, [&](const PlatformCall& call) { observed.push_back(describe(call)); });
  {
    // The inner scope destroys the device before the logs are compared, so what it does on closing
    // is in both. A failed open becomes a null pointer and stops the test at the next line.
    auto device = Device::open(emulator.node_path(), platform).value_or(nullptr);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->initialize());
    ASSERT_TRUE(device->write(reg::hsp::MARK, 7));
    ASSERT_TRUE(device->read(reg::hsp::MARK));
    EXPECT_FALSE(device->write_recorded(0x80000, 7));  // refused before it reaches the device
  }
  // Neither log is cleared after the open, so the comparison covers the whole life of the device,
  // in order.
  EXPECT_EQ(observed, emulator::describe(emulator.log()));
  // Two empty logs would also be equal; this makes sure that there was something to compare.
  EXPECT_GT(observed.size(), 8u);
}

// Host buffers are anonymous memory: their mapping is what a buffer's set-up
// spends its time on, so it is reported with its length and result; memory the
// platform did not map is not the driver's host memory and goes unreported.
TEST(TracingPlatform, ReportsTheMappingAndUnmappingOfHostMemory) {
  emulator::Emulator emulator;
  Lines observed;
  TracingPlatform platform(emulator, [&](const PlatformCall& call) { observed.push_back(describe(call)); });
  constexpr int PROTECTION = PROT_READ | PROT_WRITE;
  constexpr int FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
  void* memory = platform.mmap(nullptr, 0x3000, PROTECTION, FLAGS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  // Mapped through the emulator directly, so the tracing platform never learns of it.
  void* elsewhere = emulator.mmap(nullptr, 0x1000, PROTECTION, FLAGS, -1, 0);
  ASSERT_NE(elsewhere, MAP_FAILED);
  // The call must still be forwarded and succeed, although the observer hears nothing of it.
  EXPECT_EQ(platform.munmap(elsewhere, 0x1000), 0);
  EXPECT_EQ(platform.munmap(memory, 0x3000), 0);
  // Set only now, so that the two mappings above succeed and the next one fails.
  emulator.faults().buffer_mmap = ENOMEM;
  EXPECT_EQ(platform.mmap(nullptr, 0x2000, PROTECTION, FLAGS, -1, 0), MAP_FAILED);
  // A failed mapping is reported too, with result -1. The 0x1000 bytes mapped elsewhere appear
  // nowhere in the list.
  EXPECT_EQ(observed, (Lines{"map host memory 0x3000 0", "unmap host memory 0x3000 0", "map host memory 0x2000 -1"}));
}

TEST(TracingPlatform, NamesTheRegistersAndRequestsTheDriverUses) {
  struct Named {
    std::string name;
    std::string expected;
  };
  // 0x1234 and 0xED99 stand for numbers without a name: both lookups then give the number itself
  // in lower-case hex instead of failing.
  for (const auto& [name, expected] : std::vector<Named>{
           {register_name(0x302C), "HSP mark"},
           {register_name(0x3030), "HSP acknowledge"},
           {register_name(0x2068), "autoloader control"},
           {register_name(0x5404), "exchange buffer 0"},
           {register_name(0x1D404), "exchange buffer 15"},
           {register_name(0x1234), "0x1234"},
           {request_name(request::ATTACH_BUFFER), "attach host buffer"},
           {request_name(request::DETACH_ALL_BUFFERS), "detach all host buffers"},
           {request_name(0xED99), "0xed99"},
       }) {
    EXPECT_EQ(name, expected);
  }
}

}  // namespace
}  // namespace zor::driver
