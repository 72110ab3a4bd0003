// A whole run on the emulated device (bring-up, load, session start, one
// prepared and one streamed call) with one fault injected at each point where
// the platform can fail: every kernel request, every mapping and unmapping,
// every close, and the first register read of every wait (from which on the
// device stops answering reads). Whatever the point, the stack must return an
// error or, where it ignores the failure by design, the right output; it must
// never crash, hang or report a wrong output as success. Afterwards the device
// and the host must be clean: no index attached once the session is gone, the
// exchange-buffer and CCSR registers restored, every mapping unmapped and the
// descriptor closed once the runtime is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zor/driver/kernel_interface.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/runtime/runtime.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::runtime {
namespace {

using emulator::Call;
using emulator::Emulator;
using Lines = std::vector<std::string>;

struct RunOutcome {
  std::optional<std::string> failure;   // the step and its error, if a step failed
  bool wrong_output = false;            // a call succeeded with output other than expected
  std::vector<std::uint32_t> attached;  // indexes still attached once the session was gone
};

RunOutcome whole_run(Emulator& emulator, const writers::SampleSet& sample) {
  RunOutcome outcome;
  auto runtime = Runtime::open(emulator.node_path(), sample.configuration, emulator);
  if (!runtime) {
    outcome.failure = "open: " + runtime.error().to_string();
    return outcome;
  }
  if (auto loaded = runtime->load(sample.application, sample.bootloader); !loaded) {
    outcome.failure = "load: " + loaded.error().to_string();
  } else if (auto session = runtime->host_session(sample.application); !session) {
    outcome.failure = "session: " + session.error().to_string();
  } else {
    if (auto started = session->start(); !started) {
      outcome.failure = "start: " + started.error().to_string();
    } else {
      for (const writers::SampleCall& call : sample.calls) {
        auto output = session->invoke(call.name, call.input);
        if (!output) {
          outcome.failure = call.name + ": " + output.error().to_string();
          break;
        }
        if (*output != call.expected_output) outcome.wrong_output = true;
      }
    }
  }
  // The session (if any) is gone here; the runtime still holds the device open.
  outcome.attached = emulator.device().attached_indexes();
  return outcome;
}

// One place where a fault goes.
struct FaultPoint {
  Call call;
  std::size_t occurrence;
  std::optional<unsigned long> request;  // the request an ioctl fault hits
  std::string describe() const {
    static const char* const names[] = {"open",        "close",  "ioctl",        "configuration mmap",
                                        "buffer mmap", "munmap", "register read"};
    std::string text = fmt::format("{} #{}", names[static_cast<int>(call)], occurrence);
    if (request) text += fmt::format(" (request {:#x})", *request);
    return text;
  }
};

// Every fault point of a clean run: each call of each kind, and each read that
// starts a poll (a read not right after a read of the same register).
std::vector<FaultPoint> record_points(const writers::SampleSet& sample) {
  Emulator emulator;
  const RunOutcome clean = whole_run(emulator, sample);
  EXPECT_EQ(clean.failure, std::nullopt);
  EXPECT_FALSE(clean.wrong_output);
  EXPECT_EQ(emulator.violations(), Lines{});

  std::vector<FaultPoint> points;
  for (Call call : {Call::Open, Call::Close, Call::ConfigMmap, Call::BufferMmap, Call::Munmap}) {
    for (std::size_t n = 0; n < emulator.calls(call); ++n) points.push_back({call, n, std::nullopt});
  }
  std::size_t read = 0;
  const emulator::Access* previous = nullptr;
  for (const emulator::Access& access : emulator.log()) {
    if (access.kind == emulator::Access::Kind::Ioctl) {
      points.push_back({Call::Ioctl, points.size(), access.request});  // occurrence fixed below
    }
    if (access.kind == emulator::Access::Kind::Load) {
      const bool polling =
          previous != nullptr && previous->kind == emulator::Access::Kind::Load && previous->offset == access.offset;
      if (!polling) points.push_back({Call::RegisterRead, read, std::nullopt});
      ++read;
    }
    previous = &access;
  }
  // Ioctl points: the occurrence of their own request, in log order.
  std::map<unsigned long, std::size_t> seen;
  for (FaultPoint& point : points) {
    if (point.call == Call::Ioctl) point.occurrence = seen[*point.request]++;
  }
  return points;
}

bool failure_is_ignored_by_design(const FaultPoint& point) {
  // Unmapping, closing and detaching one buffer are clean-up whose failure the
  // owners' destructors ignore (a buffer whose detach failed stays mapped).
  return point.call == Call::Munmap || point.call == Call::Close ||
         (point.call == Call::Ioctl && point.request == driver::request::DETACH_BUFFER);
}

TEST(FaultSweep, AFaultAtAnyPointOfAWholeRunIsAnErrorAndLeavesEverythingClean) {
  const writers::SampleSet sample = writers::make_sample_set();
  const std::vector<FaultPoint> points = record_points(sample);
  ASSERT_FALSE(points.empty());

  for (const FaultPoint& point : points) {
    SCOPED_TRACE(point.describe());
    Emulator emulator;
    if (point.call == Call::RegisterRead) {
      emulator.faults().reads_fail_from = point.occurrence;
    } else {
      emulator.faults().occurrences = {{point.call, point.occurrence, EIO, point.request}};
    }
    const RunOutcome outcome = whole_run(emulator, sample);

    const std::size_t reached = point.request ? emulator.calls(*point.request) : emulator.calls(point.call);
    EXPECT_GT(reached, point.occurrence) << "the run never reached the fault";
    EXPECT_FALSE(outcome.wrong_output) << "a call reported success with the wrong output";
    if (!failure_is_ignored_by_design(point)) {
      EXPECT_NE(outcome.failure, std::nullopt) << "the fault went unnoticed";
    }

    const bool detach_failed = point.call == Call::Ioctl && point.request == driver::request::DETACH_BUFFER;
    if (!detach_failed) {
      EXPECT_EQ(outcome.attached, std::vector<std::uint32_t>{});
    }
    EXPECT_EQ(emulator.open_descriptors(), 0u);

    // What a fault may leave behind by design: the mapping whose unmap failed,
    // and the buffer whose detach failed, kept mapped for the process.
    Lines allowed;
    std::size_t mappings = 0;
    if (point.call == Call::Munmap) {
      mappings = 1;
      allowed.push_back("descriptor closed while the configuration space is mapped");
    }
    if (detach_failed) mappings = 1;
    EXPECT_EQ(emulator.config_mappings() + emulator.buffer_mappings(), mappings);
    for (const std::string& violation : emulator.violations()) {
      // A device that stops answering reads hands the host all ones as the CCSR value to restore.
      const bool saved_unreadable_ccsr = point.call == Call::RegisterRead && violation.starts_with("CCSR register");
      const bool expected = std::find(allowed.begin(), allowed.end(), violation) != allowed.end();
      EXPECT_TRUE(expected || saved_unreadable_ccsr) << violation;
    }
  }
}

}  // namespace
}  // namespace zor::runtime
