// `zor run`'s progress bars hold nothing per call: over many calls, and over
// sessions opened and closed, on the in-process emulated device, what the
// process has allocated and not freed comes back to where it was once warm. The
// bars draw on a file standing for the terminal, so their drawing is counted.
// Every allocation of the process is counted; the device keeps no history.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "../src/run_progress.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace {
// Allocations made and not yet freed.
std::atomic<std::ptrdiff_t> live{0};
// Their bytes: a container that grows holds one allocation but more bytes.
std::atomic<std::ptrdiff_t> live_bytes{0};
// Each block starts with its size, so that a delete without one knows it.
constexpr std::size_t HEADER = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  live.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(static_cast<std::ptrdiff_t>(size), std::memory_order_relaxed);
  return block + HEADER;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  auto* block = static_cast<unsigned char*>(memory) - HEADER;
  live.fetch_sub(1, std::memory_order_relaxed);
  live_bytes.fetch_sub(static_cast<std::ptrdiff_t>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace zor::tools {
namespace {

TEST(RunProgressAllocation, CallsAndSessionsLeaveNothingBehindInTheBars) {
  const writers::SampleSet sample = writers::make_sample_set();
  const writers::SampleCall& graph = sample.calls.at(0);
  std::FILE* terminal = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  {
    RunProgress progress(terminal);
    emulator::Emulator emulator;
    emulator.set_history_limits({.accesses = 0, .records = 0, .notes = 0, .violations = 0});
    auto runtime = runtime::Runtime::open(emulator.node_path(), sample.configuration, emulator, &progress);
    ASSERT_TRUE(runtime) << runtime.error().debug();
    ASSERT_TRUE(runtime->load(sample.application, sample.bootloader));

    auto calls = [&](driver::HostSession& session, int count) {
      bool right = true;
      for (int i = 0; i < count; ++i) {
        auto output = session.invoke(graph.name, graph.input);
        right = output && *output == graph.expected_output && right;
      }
      return right;
    };
    auto sessions = [&](int count) {
      bool right = true;
      for (int i = 0; i < count; ++i) {
        auto session = runtime->host_session(sample.application);
        right = session && session->start() && calls(*session, 1) && right;
      }
      return right;
    };

    {
      auto session = runtime->host_session(sample.application);
      ASSERT_TRUE(session) << session.error().debug();
      ASSERT_TRUE(session->start());
      ASSERT_TRUE(calls(*session, 2));
      const std::ptrdiff_t warm = live.load();
      const std::ptrdiff_t warm_bytes = live_bytes.load();
      EXPECT_TRUE(calls(*session, 1'000));
      EXPECT_EQ(live.load() - warm, 0);
      EXPECT_EQ(live_bytes.load() - warm_bytes, 0);
    }
    ASSERT_TRUE(sessions(2));
    const std::ptrdiff_t warm = live.load();
    const std::ptrdiff_t warm_bytes = live_bytes.load();
    EXPECT_TRUE(sessions(100));
    EXPECT_EQ(live.load() - warm, 0);
    EXPECT_EQ(live_bytes.load() - warm_bytes, 0);
    EXPECT_TRUE(emulator.violations().empty());
    progress.finish();
  }
  // The bars did draw every call.
  const long drawn = std::ftell(terminal);
  std::fclose(terminal);
  EXPECT_GT(drawn, 1'000 * 40);
}

}  // namespace
}  // namespace zor::tools
