// Host calls of 1, 16 and 64 MiB in and out, beside the floor a prepared call
// has to pay: its input copied into the pages, its output's page bytes
// poisoned, its output copied out; and beside the copies alone, for reference.
// A 64-byte call, whose cost is the fixed cost of a call, beside the same
// protocol steps made by hand through the same platform. The host parts run without
// the device's work: the prepared call's is staging plus collecting into a
// buffer the caller reuses, without the phases; the streamed call's is the
// whole call into a reused buffer, its phases handed back at once by the
// platform. The emulated calls are whole calls into a reused buffer on the
// in-process emulated device, whose application answers every call with its
// input, written in place; their floor is the host part of the same kind of
// call measured beside them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "host_call_runner.hpp"
#include "host_call_staging.hpp"
#include "zor/driver/device.hpp"
#include "zor/driver/testing/instant_hand_over_platform.hpp"
#include "zor/emulator/emulator.hpp"

namespace {

using namespace zor;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t COMMAND_BYTES = 4096;

package::HostSlice slice(std::uint64_t page_offset, std::uint64_t size) { return {0, page_offset, 0, size}; }

// One page: the command word, then `size` input bytes, then (prepared) `size`
// output bytes after them or (streamed) over them.
package::HostExchange exchange(std::uint64_t size, bool streamed) {
  package::HostCall call;
  call.name = "call";
  call.command = 7;
  call.phases = streamed ? 3 : 1;
  call.inputs = {slice(COMMAND_BYTES, size)};
  call.outputs = {slice(streamed ? COMMAND_BYTES : COMMAND_BYTES + size, size)};
  package::HostExchange result;
  result.startup_mark = 0x2A;
  result.pages = {{0, COMMAND_BYTES + (streamed ? 1 : 2) * size}};
  result.attach_order = {0};
  result.calls = {call};
  return result;
}

// Who answers a call's phases once the session is started.
enum class Answers { Device, AtOnce };

// An emulated device whose application answers every call with its input, and
// a started session on it.
struct CallRig {
  emulator::Emulator device_emulator;
  driver::testing::InstantHandOverPlatform platform{device_emulator};
  std::unique_ptr<driver::Device> device;
  std::optional<driver::HostCallRunner> session;
  std::vector<std::uint8_t> input;

  // `size` bytes in and out.
  CallRig(std::uint64_t size, bool streamed, Answers answers = Answers::Device) : input(size, 0x5A) {
    const auto description = exchange(size, streamed);
    device_emulator.application().configure(description);
    device_emulator.application().set_function(
        [](const package::HostCall&, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
          std::memcpy(out.data(), in.data(), std::min(in.size(), out.size()));
        });
    device_emulator.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
    device_emulator.device().run();
    auto opened = driver::Device::open(device_emulator.node_path(), platform);
    if (!opened) return;
    device = std::move(*opened);
    auto created = driver::HostCallRunner::create(*device, description);
    if (!created) return;
    session.emplace(std::move(*created));
    if (!session->start()) session.reset();
    platform.answer_hand_overs(answers == Answers::AtOnce);
  }
  bool ready() const { return session.has_value(); }
};

std::uint64_t size_of(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)) * MiB; }

void prepared_call_host_part(benchmark::State& state) {
  CallRig rig(size_of(state), false);
  if (!rig.ready()) return state.SkipWithError("no session");
  std::vector<std::uint8_t> output(size_of(state));
  for (auto _ : state) {
    auto call = rig.session->prepare("call", rig.input);
    if (!call) return state.SkipWithError(call.error().to_string().c_str());
    auto copied = driver::copy_output_into(rig.session->pages(), *call, output);
    if (!copied) return state.SkipWithError(copied.error().to_string().c_str());
    benchmark::DoNotOptimize(output.data());
    rig.device_emulator.clear_log();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size_of(state)));
}
BENCHMARK(prepared_call_host_part)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs whole calls of the rig's size into a reused buffer.
void run_calls(benchmark::State& state, CallRig& rig) {
  if (!rig.ready()) return state.SkipWithError("no session");
  const std::uint64_t size = rig.input.size();
  std::vector<std::uint8_t> output(size);
  // One call before the timed ones: the rig is made anew for every run, and
  // its first call touches the device's images and the pages for the first
  // time, which on these machines costs more than the calls after it put
  // together. The floors copy between buffers that are already touched.
  if (auto first = rig.session->invoke_into("call", rig.input, output); !first) {
    return state.SkipWithError(first.error().to_string().c_str());
  }
  rig.device_emulator.clear_log();
  for (auto _ : state) {
    auto called = rig.session->invoke_into("call", rig.input, output);
    if (!called) return state.SkipWithError(called.error().to_string().c_str());
    benchmark::DoNotOptimize(output.data());
    rig.device_emulator.clear_log();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

void streamed_call_host_part(benchmark::State& state) {
  CallRig rig(size_of(state), true, Answers::AtOnce);
  run_calls(state, rig);
}
BENCHMARK(streamed_call_host_part)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a call's bytes cost at least: its input copied into the pages and its
// output copied out of them, into buffers that are already there.
void memcpy_of_call_bytes(benchmark::State& state) {
  const std::uint64_t size = size_of(state);
  std::vector<std::uint8_t> input(size, 0x5A);
  std::vector<std::uint8_t> pages(2 * size, 0);
  std::vector<std::uint8_t> output(size, 0);
  for (auto _ : state) {
    std::memcpy(pages.data(), input.data(), size);
    std::memcpy(output.data(), pages.data() + size, size);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(memcpy_of_call_bytes)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a prepared call's bytes: the input copied into the pages, every
// output byte of the pages poisoned before the device runs (the exchange's rule,
// so that bytes the device leaves unwritten are recognisable), the output copied
// out, in the call's own layout.
void memcpy_poison_memcpy_of_call_bytes(benchmark::State& state) {
  const std::uint64_t size = size_of(state);
  std::vector<std::uint8_t> input(size, 0x5A);
  std::vector<std::uint8_t> pages(2 * size, 0);
  std::vector<std::uint8_t> output(size, 0);
  for (auto _ : state) {
    std::memcpy(pages.data(), input.data(), size);
    std::memset(pages.data() + size, driver::OUTPUT_POISON, size);
    benchmark::ClobberMemory();
    std::memcpy(output.data(), pages.data() + size, size);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}
BENCHMARK(memcpy_poison_memcpy_of_call_bytes)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t SMALL_CALL_BYTES = 64;

// A whole 64-byte call into a reused buffer, on an emulated device whose
// hand-overs the platform answers at once: what a call costs beyond its bytes.
void small_call(benchmark::State& state) {
  CallRig rig(SMALL_CALL_BYTES, false, Answers::AtOnce);
  run_calls(state, rig);
}
BENCHMARK(small_call)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same call's protocol steps made by hand through the same platform and
// device: the input copied into the pages, the output's bytes poisoned, the
// command word stored and fenced; for its one phase the wait for the
// acknowledge register to read idle (a clock read for its deadline, then the
// register), the hand-over written and read back, the wait for the hand-back;
// then the output copied out after a fence.
void small_call_protocol_steps_by_hand(benchmark::State& state) {
  CallRig rig(SMALL_CALL_BYTES, false, Answers::AtOnce);
  if (!rig.ready()) return state.SkipWithError("no session");
  driver::Device& device = *rig.device;
  driver::Platform& platform = device.platform();
  std::vector<std::uint8_t> pages(COMMAND_BYTES + 2 * SMALL_CALL_BYTES, 0);
  std::vector<std::uint8_t> output(SMALL_CALL_BYTES);
  const std::uint32_t command = 7;
  const auto wait_idle = [&] {
    benchmark::DoNotOptimize(platform.monotonic_now());
    auto value = device.read(driver::reg::hsp::ACKNOWLEDGE);
    return value && *value == 0;
  };
  for (auto _ : state) {
    std::memcpy(pages.data() + COMMAND_BYTES, rig.input.data(), SMALL_CALL_BYTES);
    std::memset(pages.data() + COMMAND_BYTES + SMALL_CALL_BYTES, driver::OUTPUT_POISON, SMALL_CALL_BYTES);
    std::memcpy(pages.data(), &command, sizeof command);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool answered = wait_idle();
    answered = device.write(driver::reg::hsp::ACKNOWLEDGE, driver::reg::hsp::HAND_OVER).has_value() && answered;
    answered = device.read(driver::reg::hsp::ACKNOWLEDGE).has_value() && answered;
    answered = wait_idle() && answered;
    if (!answered) return state.SkipWithError("the platform did not answer");
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(output.data(), pages.data() + COMMAND_BYTES + SMALL_CALL_BYTES, SMALL_CALL_BYTES);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(small_call_protocol_steps_by_hand)->Unit(benchmark::kMicrosecond)->UseRealTime();

void emulated_call(benchmark::State& state) {
  CallRig rig(size_of(state), false);
  run_calls(state, rig);
}
BENCHMARK(emulated_call)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void emulated_streamed_call(benchmark::State& state) {
  CallRig rig(size_of(state), true);
  run_calls(state, rig);
}
BENCHMARK(emulated_streamed_call)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
