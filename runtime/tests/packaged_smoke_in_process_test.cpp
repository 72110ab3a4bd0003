// packaged_host_call_runs in-process against the emulated device, on the sample
// set: how it passes, and where and how it fails.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "smoke/scoped_environment.hpp"
#include "smoke/smoke_tests.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/emulator/emulator.hpp"
#include "zor/program_description/program_description.hpp"
#include "zor/writers/bootloader_image.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::smoke {
namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::optional<std::string>>;

// SetUp writes the sample files into a scratch directory, variables() describes an environment
// that points at them, and run() performs the smoke test in that environment. A test changes a
// file or a variable and compares the failure text, where no value means a pass.
class PackagedSmoke : public ::testing::Test {
 protected:
  void SetUp() override { write(writers::make_sample_set()); }

  // Called again by tests that want another set; it writes to the same directory, so the paths
  // from variables() then lead to the new files.
  void write(const writers::SampleSet& sample) { writers::write_sample_set(directory_, sample); }
  std::string path(const std::string& name) const { return (directory_ / name).string(); }

  // The sample set's variables for `call`, with `changes` on top.
  Variables variables(const std::string& call, const Variables& changes = {}) const {
    // An entry without a value means that the variable is unset. Listing the optional ones too
    // keeps a setting from the surrounding shell out of the test.
    Variables all = {
        {"ZOR_DEVICE", std::nullopt},
        {"ZOR_SMOKE_PACKAGE", path(writers::SAMPLE_PACKAGE)},
        {"ZOR_BOOTLOADER", path(writers::SAMPLE_BOOTLOADER)},
        {"ZOR_CONFIG", path(writers::SAMPLE_CONFIGURATION)},
        {"ZOR_SMOKE_CALL", call},
        {"ZOR_SMOKE_INPUT", path(call + ".input")},
        {"ZOR_SMOKE_EXPECTED", path(call + ".expected")},
        {"ZOR_MAX_DECODED_BYTES", std::nullopt},
        {"ZOR_READ_THREADS", std::nullopt},
    };
    // A change replaces the value above or, without a value of its own, unsets the variable.
    for (const auto& [name, value] : changes) all[name] = value;
    return all;
  }

  std::optional<std::string> run(const Variables& values) {
    // The object has to live until the smoke test returns, as the variables are read while it
    // runs.
    ScopedEnvironment environment(values);
    return failure_of([&] { packaged_host_call_runs(emulator_); });
  }

  zor::testing::ScratchDirectory scratch_{"zor-packaged-smoke"};
  // This refers to the path held by scratch_, so scratch_ must stay declared before it.
  const std::filesystem::path& directory_ = scratch_.path();
  emulator::Emulator emulator_;
};

TEST_F(PackagedSmoke, RunsEachSampleCallOnBothPaths) {
  for (const std::string call : {"graph", "stream"}) {
    SCOPED_TRACE(call);
    // A new emulator for each call makes the counts below belong to that call alone.
    emulator::Emulator emulator;
    ScopedEnvironment environment(variables(call));
    EXPECT_EQ(failure_of([&] { packaged_host_call_runs(emulator); }), std::nullopt);
    ASSERT_EQ(emulator.application().calls().size(), 1u);
    EXPECT_EQ(emulator.application().calls()[0].name, call);
    EXPECT_EQ(emulator.application().calls()[0].streamed, call == "stream");
    // GoogleTest evaluates the streamed message only on failure, so front() is not called on an
    // empty list.
    EXPECT_TRUE(emulator.violations().empty()) << emulator.violations().front();
    // Dropped in order: the pages are detached while the device is still open.
    EXPECT_EQ(emulator.open_descriptors(), 0u);
    EXPECT_EQ(emulator.buffer_mappings(), 0u);
  }
}

// The set that measures calls of a chosen size runs as the sample does, its
// output the device's answer to that many bytes.
TEST_F(PackagedSmoke, RunsTheCallSetAtEachSize) {
  // The sizes are a single byte, 4096 bytes and 3 * 2^20 = 3145728 bytes. The explicit types give
  // the list one element type.
  for (const std::uint64_t call_bytes : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{3} << 20}) {
    SCOPED_TRACE(call_bytes);
    const auto set = writers::make_call_set(call_bytes);
    ASSERT_EQ(set.calls.size(), 1u);
    ASSERT_EQ(set.calls[0].input.size(), call_bytes);
    ASSERT_EQ(set.calls[0].expected_output.size(), call_bytes);
    // The last byte is checked so that an answer cut short or shifted would show: an input byte of
    // 0x01 has to come back as 0x5B.
    EXPECT_EQ(set.calls[0].expected_output.back(), set.calls[0].input.back() ^ 0x5A);
    write(set);
    emulator::Emulator emulator;
    // The set holds one call, named "call", and its input and expected files take their names from
    // it.
    ScopedEnvironment environment(variables("call"));
    EXPECT_EQ(failure_of([&] { packaged_host_call_runs(emulator); }), std::nullopt);
    ASSERT_EQ(emulator.application().calls().size(), 1u);
    EXPECT_TRUE(emulator.violations().empty()) << emulator.violations().front();
  }
}

TEST_F(PackagedSmoke, CallsGraphWhenNoCallIsNamed) {
  EXPECT_EQ(run(variables("graph", {{"ZOR_SMOKE_CALL", std::nullopt}})), std::nullopt);
  ASSERT_EQ(emulator_.application().calls().size(), 1u);
  EXPECT_EQ(emulator_.application().calls()[0].name, "graph");
}

TEST_F(PackagedSmoke, FailsBeforeTheDeviceIsOpenedWhenAnInputIsMissing) {
  const std::string missing = path("missing");
  struct Row {
    Variables changes;
    std::string message;
  };
  const Row rows[] = {
      {{{"ZOR_SMOKE_PACKAGE", std::nullopt}}, "ZOR_SMOKE_PACKAGE must be set for hardware smoke tests"},
      {{{"ZOR_BOOTLOADER", std::nullopt}}, "ZOR_BOOTLOADER must be set for hardware smoke tests"},
      {{{"ZOR_CONFIG", std::nullopt}}, "ZOR_CONFIG must be set for hardware smoke tests"},
      {{{"ZOR_SMOKE_PACKAGE", missing}}, "cannot open " + missing + ": No such file or directory (os error 2)"},
      {{{"ZOR_SMOKE_INPUT", missing}}, "cannot read " + missing + ": No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // The emulator is shared by the rows, so the log is emptied to make the check below speak for
    // this row alone.
    emulator_.clear_log();
    EXPECT_EQ(run(variables("graph", row.changes)), row.message);
    // An empty log shows that the run failed before it touched the device.
    EXPECT_TRUE(emulator_.log().empty());
  }
}

TEST_F(PackagedSmoke, RejectsAPackageBeforeReadingTheOtherFiles) {
  writers::write_file(path(writers::SAMPLE_PACKAGE), std::vector<std::uint8_t>(16, 0));
  // Two things are wrong at once, the package and the missing bootloader variable. The error names
  // the package, which shows that it is read first.
  const auto failure = run(variables("graph", {{"ZOR_BOOTLOADER", std::nullopt}}));
  ASSERT_TRUE(failure);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text comes from the decoder and is left open.
  EXPECT_EQ(failure->rfind("Application::read failed: Capnp(", 0), 0u) << *failure;
  EXPECT_TRUE(emulator_.log().empty());
}

TEST_F(PackagedSmoke, TheDecodedBytesLimitComesFromTheEnvironment) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::string> failure;  // how it starts; nullopt: the call passes
    bool reaches_device;
  };
  // The refused value follows this text in quotes, which makes an empty value or a trailing space
  // visible in the message.
  const std::string malformed =
      "ZOR_MAX_DECODED_BYTES must be a whole number of bytes from 0 to 18446744073709551615 "
      "for hardware smoke tests, not ";
  // The bounds are tested from both sides: 2^64 - 1 is accepted and 2^64 is refused. An empty
  // value is malformed, unlike an unset variable, which leaves the default in place.
  const Row rows[] = {
      {std::nullopt, std::nullopt, true},
      {"18446744073709551615", std::nullopt, true},
      {"1", "Application::read failed: Io(\"decoded blobs exceed the limit of 1 bytes\")", false},
      {"", malformed + "\"\"", false},
      {"abc", malformed + "\"abc\"", false},
      {"-1", malformed + "\"-1\"", false},
      {"+5", malformed + "\"+5\"", false},
      {"12 ", malformed + "\"12 \"", false},
      {"18446744073709551616", malformed + "\"18446744073709551616\"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    emulator_.clear_log();
    EXPECT_EQ(run(variables("graph", {{"ZOR_MAX_DECODED_BYTES", row.value}})), row.failure);
    EXPECT_EQ(emulator_.log().empty(), !row.reaches_device);
  }
}

TEST_F(PackagedSmoke, TheReadThreadsComeFromTheEnvironment) {
  const std::string malformed =
      "ZOR_READ_THREADS must be a whole number of threads from 0 to 4294967295 for hardware smoke tests, not ";
  struct Row {
    std::optional<std::string> value;
    std::optional<std::string> failure;  // nullopt: the call passes
  };
  // The largest count is 2^32 - 1, so 4294967296 is the first one refused. Zero is valid and asks
  // for one thread per core.
  const Row rows[] = {
      {std::nullopt, std::nullopt}, {"0", std::nullopt},
      {"1", std::nullopt},          {"8", std::nullopt},
      {"", malformed + "\"\""},     {"two", malformed + "\"two\""},
      {"-1", malformed + "\"-1\""}, {"4294967296", malformed + "\"4294967296\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    emulator_.clear_log();
    EXPECT_EQ(run(variables("graph", {{"ZOR_READ_THREADS", row.value}})), row.failure);
    EXPECT_EQ(emulator_.log().empty(), row.failure.has_value());
  }
}

// The entries of a /proc/self folder: open descriptors, or the process's threads.
std::size_t entries(const char* folder) {
  // Iterating over /proc/self/fd opens a descriptor that is counted as well. It is there in both
  // the earlier and the later count, so comparing them stays exact.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

TEST_F(PackagedSmoke, ABadPackageFailsAsOnOneThreadAndLeavesNothingOpen) {
  // Two blobs spoiled: the first in list order is the one reported.
  writers::SampleSet sample = writers::make_sample_set();
  // With a single blob, the first and the last would be the same one and the test could not tell
  // which error wins.
  ASSERT_GE(sample.application.blobs.size(), 2u);
  writers::PackageWriteOptions options;
  options.blobs.resize(sample.application.blobs.size());
  // The first blob gets a digest that does not match its bytes and the last an invalid codec. The
  // expected text is the digest error, at every thread count.
  options.blobs[0].sha256 = std::vector<std::uint8_t>(32, 0);
  options.blobs.back().codec = 9;
  writers::write_file(path(writers::SAMPLE_PACKAGE), writers::write_package(sample.application, options));
  const std::string failure = "Application::read failed: Invalid(\"blob digest mismatch\")";
  for (const char* threads : {"1", "2", "8", "0"}) {
    SCOPED_TRACE(threads);
    const std::size_t descriptors = entries("/proc/self/fd");
    const std::size_t tasks = entries("/proc/self/task");
    // The device node does not exist, yet the package error is the one returned, so the package is
    // read before the node is opened.
    EXPECT_EQ(run(variables("graph", {{"ZOR_READ_THREADS", threads}, {"ZOR_DEVICE", "/nonexistent/zor0"}})), failure);
    EXPECT_EQ(entries("/proc/self/fd"), descriptors);
    // The thread count is back where it was, so the reader's workers have ended by the time the
    // failure is returned.
    EXPECT_EQ(entries("/proc/self/task"), tasks);
    EXPECT_TRUE(emulator_.log().empty());
  }
}

TEST_F(PackagedSmoke, ReadsTheExpectedFileOnlyAfterTheCall) {
  const std::string missing = path("missing");
  EXPECT_EQ(run(variables("graph", {{"ZOR_SMOKE_EXPECTED", missing}})),
            "cannot read " + missing + ": No such file or directory (os error 2)");
  // The recorded call proves that the missing file was noticed only after the device had answered.
  EXPECT_EQ(emulator_.application().calls().size(), 1u);
}

TEST_F(PackagedSmoke, PassesWithoutExpectedFileWhateverTheOutput) {
  // Leaving out the expected file drops the comparison but not the check of the input length:
  // stream's input is refused because graph takes 64 bytes.
  EXPECT_EQ(run(variables("graph", {{"ZOR_SMOKE_EXPECTED", std::nullopt}, {"ZOR_SMOKE_INPUT", path("stream.input")}})),
            "HostSession::invoke failed: Invalid(\"graph expects 64 bytes\")");
  EXPECT_EQ(run(variables("graph", {{"ZOR_SMOKE_EXPECTED", std::nullopt}})), std::nullopt);
}

TEST_F(PackagedSmoke, AnEmptyExpectedFileWantsNoOutput) {
  writers::write_file(path("empty"), {});
  // A file of no bytes is still compared, unlike an unset variable, so the 64 bytes produced count
  // as a difference from offset 0.
  const auto failure = run(variables("graph", {{"ZOR_SMOKE_EXPECTED", path("empty")}}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("output differs from the expected bytes: 64 bytes produced, 0 expected, first difference at "
                           "offset 0\n  output   at 0: 5b 58 ",
                           0),
            0u)
      << *failure;
  // The lists of the assertion are decimal where the window is hexadecimal: 5b 58 above is 91, 88
  // here.
  EXPECT_NE(failure->find("\n  expected at 0: (no bytes)\nassertion `left == right` failed\n  left: [91, 88, "),
            std::string::npos)
      << *failure;
  EXPECT_TRUE(failure->ends_with("\n right: []")) << *failure;
}

TEST_F(PackagedSmoke, AnUnknownCallFailsAfterBringUpLoadAndStart) {
  EXPECT_EQ(run(variables("graph", {{"ZOR_SMOKE_CALL", "nope"}})),
            "HostSession::invoke failed: Invalid(\"unknown host call nope\")");
  // The failed call leaves the application running; together with the pages taken, this shows that
  // load and start were complete before the name was looked up.
  EXPECT_EQ(emulator_.device().stage(), emulator::EmulatedDevice::Stage::ApplicationRunning);
  EXPECT_EQ(emulator_.application().taken_pages().size(), 3u);
  EXPECT_TRUE(emulator_.application().calls().empty());
}

TEST_F(PackagedSmoke, AProgramComputingSomethingElseFailsTheComparison) {
  auto sample = writers::make_sample_set();
  auto& blob = sample.application.blobs[0];
  auto description = program_description::decode(blob.bytes);
  ASSERT_TRUE(description);
  // Flipping the lowest bit of the operand flips the lowest bit of the output, so 5b 58 becomes 5a
  // 59.
  description->rules[0].operand ^= 1;  // graph xors with another byte
  blob.bytes = program_description::encode(*description);
  // The digest has to follow the changed bytes, or the reader would refuse the package and no
  // output would be compared.
  blob.digest = package::sha256(blob.bytes);
  write(sample);  // the expected output stays the one of the original program

  const auto failure = run(variables("graph"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("output differs from the expected bytes: 64 bytes produced, 64 expected, first difference "
                           "at offset 0\n  output   at 0: 5a 59 ",
                           0),
            0u)
      << *failure;
  EXPECT_NE(failure->find("\n  expected at 0: 5b 58 "), std::string::npos) << *failure;
  EXPECT_NE(failure->find("\nassertion `left == right` failed\n  left: [90, 89, "), std::string::npos) << *failure;
  EXPECT_NE(failure->find("\n right: [91, 88, "), std::string::npos) << *failure;
}

TEST_F(PackagedSmoke, AFrameCorruptedInTransitStopsTheLoadAtThatBatch) {
  // The trailer of tile 0's first frame, behind the 0x1000-byte table area.
  emulator_.secondary_loader().corrupt_in_transit(0, 0x1000 + 1008, 0x01);
  // The register is the one the load waits on for a batch to be taken. It stays at 1, so the host
  // times out at batch 0 and the message carries that number.
  EXPECT_EQ(run(variables("graph")),
            "Runtime::load failed: Driver(Timeout(\"bootloader batch 0: device timeout: HSP register 0x302c: "
            "expected 0, observed 1\"))");
  EXPECT_FALSE(emulator_.violations().empty());
  EXPECT_TRUE(emulator_.application().calls().empty());
}

TEST(EqualityFailure, LeadsWithBothLengthsTheFirstDifferenceAndAWindowOfEachSide) {
  std::vector<std::uint8_t> output(40);
  // Each byte equals its own offset, so the dumps below can be checked by eye: the window at 12
  // starts with 0c.
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> expected = output;
  expected[20] = 0xFF;
  // The sides now differ both in a byte and in length, and the earlier difference, at offset 20,
  // has to be the one reported. The window starts 8 bytes before it, at 12, and shows up to 16
  // bytes.
  expected.resize(30);
  const std::string failure = equality_failure(output, expected);
  EXPECT_EQ(failure.substr(0, failure.find("assertion")),
            "output differs from the expected bytes: 40 bytes produced, 30 expected, first difference at offset 20\n"
            "  output   at 12: 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b\n"
            "  expected at 12: 0c 0d 0e 0f 10 11 12 13 ff 15 16 17 18 19 1a 1b\n");

  // One side a prefix of the other: the difference is where the shorter one ends.
  expected = output;
  // The difference is at 10, so the window starts at 2. The output fills its 16 bytes, while the
  // expected side has just the 8 bytes from 2 to 9 left to show.
  expected.resize(10);
  EXPECT_TRUE(
      equality_failure(output, expected)
          .starts_with(
              "output differs from the expected bytes: 40 bytes produced, 10 expected, first difference at offset 10\n"
              "  output   at 2: 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11\n"
              "  expected at 2: 02 03 04 05 06 07 08 09\n"));
}

}  // namespace
}  // namespace zor::smoke
