// `zor package verify` on packages made to cost a reader far more than their
// size, each in a child process whose memory is bounded, reading on one thread
// and on eight: every one is refused with an error, quickly, and the child's
// peak resident memory stays small.
//
// Without AddressSanitizer the child runs under an address-space limit of
// 1 GiB. AddressSanitizer reserves terabytes of shadow address space, so there
// it is bounded by its own hard RSS limit of 1 GiB instead; both builds then
// check the peak resident memory the kernel reports for the child.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zor/base/testing/scratch_directory.hpp"
#include "zor/package/read_options.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/hostile_packages.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZOR_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_TEST_UNDER_ASAN 1
#endif
#endif

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr rlim_t MEMORY_LIMIT = rlim_t{1} << 30;
constexpr auto DEADLINE = 20s;

struct Outcome {
  bool finished = false;
  int status = -1;
  std::string err;
  long peak_rss_kib = 0;
  std::chrono::milliseconds took{};
};

// Runs `zor package verify file --threads threads` with its memory bounded;
// kills it at the deadline.
Outcome verify_bounded(const fs::path& file, const std::string& threads) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
#ifdef ZOR_TEST_UNDER_ASAN
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string options = fmt::format("{}{}hard_rss_limit_mb={}", inherited ? inherited : "",
                                            inherited && *inherited ? ":" : "", MEMORY_LIMIT >> 20);
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#else
    const rlimit limit{MEMORY_LIMIT, MEMORY_LIMIT};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
#endif
    ::execl(ZOR_COMMAND, ZOR_COMMAND, "package", "verify", file.c_str(), "--threads", threads.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  Outcome outcome;
  if (child < 0) {
    ::close(pipe_ends[0]);
    return outcome;
  }
  char buffer[4096];
  bool killed = false;
  for (;;) {
    const auto left = DEADLINE - (std::chrono::steady_clock::now() - start);
    pollfd readable{pipe_ends[0], POLLIN, 0};
    const int ready =
        left > 0s ? ::poll(&readable, 1,
                           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()))
                  : 0;
    if (ready <= 0) {
      ::kill(child, SIGKILL);
      killed = true;
      break;
    }
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    outcome.err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  outcome.finished = !killed && WIFEXITED(status);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.peak_rss_kib = usage.ru_maxrss;
  return outcome;
}

TEST(HostilePackage, VerifyRefusesEachQuicklyWithinBoundedMemory) {
  const zor::testing::ScratchDirectory dir("zor-hostile-test");
  const std::string traversal = "Cap'n Proto error: Exceeded message traversal limit.";
  const std::string decode_limit =
      fmt::format("I/O error: decoded blobs exceed the limit of {} bytes", package::ReadOptions{}.decoded_bytes_limit);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // how the error text starts, after the file's name
  };
  const Case cases[] = {
      {"tiles", writers::write_empty_struct_list_package(writers::RootList::Tiles, 1u << 24), traversal},
      {"writes", writers::write_empty_struct_list_package(writers::RootList::DeviceConfigWrites, 1u << 25), traversal},
      {"entries", writers::write_empty_struct_list_package(writers::RootList::EntryPoints, (1u << 29) - 1), traversal},
      {"shared", writers::write_shared_segment_list_package(2048, 32768), traversal},
      // 2 MiB of RLE blocks that decode to 64 GiB of zeros, claiming 2^40 bytes.
      {"bomb", writers::write_zstd_bomb_package(std::uint64_t{64} << 30, std::uint64_t{1} << 40), decode_limit},
      // 64 blobs of 128 KiB of RLE blocks that decode to 4 GiB of zeros each,
      // claiming a 64th of the limit: all fit the limit together, so threads
      // decode them at once, each only as far as its claim.
      {"bombs",
       writers::write_zstd_bombs_package(64, std::uint64_t{4} << 30, package::ReadOptions{}.decoded_bytes_limit / 64),
       "I/O error: Destination buffer is too small"},
  };
  // One thread, and more than this machine has cores.
  for (const Case& c : cases)
    for (const std::string threads : {"1", "8"}) {
      const fs::path file = dir / fmt::format("{}.zpkg", c.name);
      writers::write_file(file, c.bytes);
      const Outcome outcome = verify_bounded(file, threads);
      const std::string seen =
          fmt::format("{} ({} bytes, {} threads): status {}, {} ms, peak {} KiB: {}", c.name, c.bytes.size(), threads,
                      outcome.status, outcome.took.count(), outcome.peak_rss_kib, outcome.err);
      EXPECT_TRUE(outcome.finished) << seen;
      EXPECT_EQ(outcome.status, 1) << seen;
      EXPECT_TRUE(outcome.err.starts_with(file.string() + ": " + c.error)) << seen;
      EXPECT_LT(outcome.peak_rss_kib, static_cast<long>(MEMORY_LIMIT >> 10)) << seen;
      std::cout << seen;
    }
}

}  // namespace
}  // namespace zor::tools
