// Several runtimes at once, each on its own emulated device with that device's
// thread running in real time: what one runtime does must not reach into
// another's, so each load and call gives what it gives alone. Run under
// ThreadSanitizer, this also checks every path the host shares memory with a
// device thread: registers, marks, the transport buffer and the session pages,
// both through the emulator and as zor-emulate's node shows them, where the
// registers are plain memory that the operating system's platform reaches.

#include <gtest/gtest.h>

#include <barrier>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/platform.hpp"
#include "zor/emulator/device_map.hpp"
#include "zor/emulator/device_thread.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/emulator/load_registers.hpp"
#include "zor/package/application.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::runtime {
namespace {

using Lines = std::vector<std::string>;

// The emulated device as zor-emulate's node shows it to a program: requests,
// mappings and time go to the emulator, while registers are loaded and stored
// by the operating system's platform straight in the mapped space, where the
// device thread sees them only as register state.
class RegistersAsMemory final : public driver::Platform {
 public:
  explicit RegistersAsMemory(emulator::Emulator& device) : device_(&device) {
    // As zor-emulate's library tells its device: no store reaches it one by one.
    device.autoloader().take_starts_from_registers();
    device.device().set_stores_unseen(true);
  }

  int open(const char* path, int flags) override { return device_->open(path, flags); }
  int close(int fd) override { return device_->close(fd); }
  int ioctl(int fd, unsigned long request, unsigned long argument) override {
    return device_->ioctl(fd, request, argument);
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
    return device_->mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return device_->munmap(address, length); }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    return driver::linux_platform().load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    driver::linux_platform().store32(address, value);
  }
  std::chrono::nanoseconds monotonic_now() override { return device_->monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { device_->sleep_for(duration); }
  std::size_t page_size() override { return device_->page_size(); }
  int block_all_signals() override { return device_->block_all_signals(); }

 private:
  driver::Platform* device_;
};

// Opens the node through `platform`, loads and starts a session, then runs every
// sample call on both public paths, twice; what went wrong, in order.
Lines load_and_call(driver::Platform& platform, const std::string& node, const writers::SampleSet& sample) {
  Lines failures;
  auto opened = Runtime::open(node, sample.configuration, platform);
  if (!opened) return {"open: " + opened.error().to_string()};
  Runtime runtime = std::move(*opened);
  if (auto loaded = runtime.load(sample.application, sample.bootloader); !loaded) {
    return {"load: " + loaded.error().to_string()};
  }
  auto session = runtime.host_session(sample.application);
  if (!session) return {"session: " + session.error().to_string()};
  if (auto started = session->start(); !started) return {"start: " + started.error().to_string()};
  for (int round = 0; round < 2; ++round) {
    for (const writers::SampleCall& call : sample.calls) {
      auto output = session->invoke(call.name, call.input);
      if (!output) {
        failures.push_back(fmt::format("invoke {}: {}", call.name, output.error().to_string()));
      } else if (*output != call.expected_output) {
        failures.push_back(fmt::format("invoke {}: wrong output", call.name));
      }
      std::vector<std::uint8_t> into(call.expected_output.size(), 0xEE);
      if (auto called = session->invoke_into(call.name, call.input, into); !called) {
        failures.push_back(fmt::format("invoke_into {}: {}", call.name, called.error().to_string()));
      } else if (into != call.expected_output) {
        failures.push_back(fmt::format("invoke_into {}: wrong output", call.name));
      }
    }
  }
  return failures;
}

// Sessions one after another on one load, as a node shows the device: each
// start mark must reach the device before the detach-all that follows it, or
// the device sees pages handed over without one.
TEST(ConcurrentRuntimes, SessionsOnANodeEachHaveTheirStartMarkSeenBeforeTheRequestsAfterIt) {
  const auto sample = writers::make_sample_set();
  emulator::Emulator device_emulator("/dev/zor0", emulator::Timing::RealTime);
  emulator::DeviceThread device_thread(device_emulator);
  RegistersAsMemory platform(device_emulator);
  auto opened = Runtime::open(device_emulator.node_path(), sample.configuration, platform);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(opened->load(sample.application, sample.bootloader));
  for (int round = 0; round < 3; ++round) {
    auto session = opened->host_session(sample.application);
    ASSERT_TRUE(session) << session.error().to_string();
    ASSERT_TRUE(session->start()) << round;
    auto output = session->invoke("graph", sample.calls[0].input);
    ASSERT_TRUE(output) << output.error().to_string();
    EXPECT_EQ(*output, sample.calls[0].expected_output);
  }
  EXPECT_EQ(device_emulator.violations(), Lines{});
}

TEST(ConcurrentRuntimes, EachOnItsOwnDeviceAndThreadLoadsAndCallsAsOneAloneDoes) {
  const writers::SampleSet sample = writers::make_sample_set();
  // Even runtimes reach their registers through the emulator, odd ones as memory.
  constexpr std::size_t RUNTIMES = 4;
  std::vector<Lines> failures(RUNTIMES);
  std::vector<Lines> violations(RUNTIMES);
  {
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < RUNTIMES; ++i) {
      hosts.emplace_back([&, i] {
        emulator::Emulator emulator(fmt::format("/dev/zor{}", i), emulator::Timing::RealTime);
        RegistersAsMemory as_memory(emulator);
        driver::Platform& platform = i % 2 == 0 ? static_cast<driver::Platform&>(emulator) : as_memory;
        {
          emulator::DeviceThread device(emulator);
          failures[i] = load_and_call(platform, emulator.node_path(), sample);
        }
        violations[i] = emulator.violations();
      });
    }
    for (std::thread& host : hosts) host.join();
  }
  for (std::size_t i = 0; i < RUNTIMES; ++i) {
    const char* registers = i % 2 == 0 ? "through the emulator" : "as memory";
    EXPECT_EQ(failures[i], Lines{}) << "runtime " << i << ", registers " << registers;
    EXPECT_EQ(violations[i], Lines{}) << "runtime " << i << ", registers " << registers;
  }
}

// What the device holds once the host's session is gone, as the emulator sees
// it: buffer indexes still attached, and exchange-buffer or CCSR registers not
// back in the state they had before the load.
Lines left_behind_by_the_session(emulator::Emulator& device) {
  namespace map = emulator::registers;
  namespace load = emulator::load_registers;
  Lines left;
  std::lock_guard lock(device.device().mutex());
  for (std::uint32_t index : device.device().attached_indexes()) {
    left.push_back(fmt::format("buffer index {} still attached", index));
  }
  for (unsigned instance = 0; instance < map::EXCHANGE_BUFFERS; ++instance) {
    const std::uint32_t operational = instance < 8 ? load::PRIMARY_CONTROL : load::SECONDARY_CONTROL;
    const std::uint32_t held = device.device().reg(map::exchange_buffer(instance));
    if (held != operational) left.push_back(fmt::format("exchange buffer {} holds {:#x}", instance, held));
  }
  const std::optional<std::uint32_t> ccsr_before = device.load_registers().ccsr_before_load();
  if (!ccsr_before) {
    left.push_back("no load began");
  } else if (device.device().reg(map::CCSR) != *ccsr_before) {
    left.push_back(
        fmt::format("CCSR holds {:#x}, {:#x} before the load", device.device().reg(map::CCSR), *ccsr_before));
  }
  return left;
}

// A host with several devices: one application, read once from its package,
// loaded on every device, then calls on all of them at once, each device
// driven by its own thread. The application is shared read-only, its blobs
// decoded into regions they share; each device must compute exactly what it
// computes alone and be left clean, and the application must come out as it
// went in.
TEST(ConcurrentRuntimes, DevicesSharingOneApplicationReadOnceCallAtOnceAndEndClean) {
  const writers::SampleSet sample = writers::make_sample_set();
  const std::vector<std::uint8_t> package_bytes = writers::write_package(sample.application);
  package::ReadOptions read_options;
  read_options.threads = 0;
  const auto read = package::Application::read(package_bytes, read_options);
  ASSERT_TRUE(read) << read.error().to_string();
  const package::Application& application = *read;

  constexpr std::size_t DEVICES = 4;
  constexpr int ROUNDS = 3;
  std::vector<Lines> failures(DEVICES);
  std::vector<Lines> reports(DEVICES);
  // Every device is loaded and its session started before any calls, so that
  // the calls of all four overlap; a device whose set-up failed still arrives.
  std::barrier ready(static_cast<std::ptrdiff_t>(DEVICES));
  {
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < DEVICES; ++i) {
      hosts.emplace_back([&, i] {
        emulator::Emulator device(fmt::format("/dev/zor{}", i), emulator::Timing::RealTime);
        RegistersAsMemory as_memory(device);
        driver::Platform& platform = i % 2 == 0 ? static_cast<driver::Platform&>(device) : as_memory;
        Lines& failed = failures[i];
        Lines& report = reports[i];
        {
          emulator::DeviceThread device_thread(device);
          std::optional<Runtime> runtime;
          if (auto opened = Runtime::open(device.node_path(), sample.configuration, platform)) {
            runtime.emplace(std::move(*opened));
          } else {
            failed.push_back("open: " + opened.error().to_string());
          }
          std::optional<driver::HostSession> session;
          if (runtime) {
            if (auto loaded = runtime->load(application, sample.bootloader); !loaded) {
              failed.push_back("load: " + loaded.error().to_string());
            } else if (auto made = runtime->host_session(application); !made) {
              failed.push_back("session: " + made.error().to_string());
            } else if (auto started = made->start(); !started) {
              failed.push_back("start: " + started.error().to_string());
            } else {
              session.emplace(std::move(*made));
            }
          }
          ready.arrive_and_wait();
          for (int round = 0; session && round < ROUNDS; ++round) {
            for (const writers::SampleCall& call : sample.calls) {
              // Both public paths in turn: a fresh output, and the caller's own buffer.
              if (round % 2 == 0) {
                auto output = session->invoke(call.name, call.input);
                if (!output) {
                  failed.push_back(fmt::format("round {} invoke {}: {}", round, call.name, output.error().to_string()));
                } else if (*output != call.expected_output) {
                  failed.push_back(fmt::format("round {} invoke {}: wrong output", round, call.name));
                }
              } else {
                std::vector<std::uint8_t> into(call.expected_output.size(), 0xEE);
                if (auto called = session->invoke_into(call.name, call.input, into); !called) {
                  failed.push_back(
                      fmt::format("round {} invoke_into {}: {}", round, call.name, called.error().to_string()));
                } else if (into != call.expected_output) {
                  failed.push_back(fmt::format("round {} invoke_into {}: wrong output", round, call.name));
                }
              }
            }
          }
          session.reset();
          if (runtime) report = left_behind_by_the_session(device);
          runtime.reset();
        }
        for (const std::string& violation : device.violations()) report.push_back("violation: " + violation);
        if (device.open_descriptors() != 0) report.push_back("node still open");
        if (device.config_mappings() + device.buffer_mappings() != 0) report.push_back("memory still mapped");
      });
    }
    for (std::thread& host : hosts) host.join();
  }
  for (std::size_t i = 0; i < DEVICES; ++i) {
    EXPECT_EQ(failures[i], Lines{}) << "device " << i;
    EXPECT_EQ(reports[i], Lines{}) << "device " << i;
  }
  EXPECT_EQ(application, sample.application);
}

}  // namespace
}  // namespace zor::runtime
