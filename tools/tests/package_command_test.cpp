// Runs the built `zor` command on packages made by the package writer.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "zor/base/testing/scratch_directory.hpp"
#include "zor/package/application.hpp"
#include "zor/writers/package_writer.hpp"
#include "zor/writers/sample_set.hpp"
#include "zor/writers/tile_application.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using package::Application;

// What one command left behind: its exit code, or -1 if it did not exit normally, and the full
// text of both output streams.
struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

// Reads in binary so that image bytes arrive unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// GoogleTest builds a new fixture object for each test, so a test has its own scratch directory,
// and the packages and captured streams of one test cannot be seen by another.
class PackageCommand : public ::testing::Test {
 protected:
  // Returns the path so that a call can stand inside the command string being built.
  fs::path write(const std::string& name, const Application& app, const writers::PackageWriteOptions& options = {}) {
    const fs::path path = dir_ / name;
    writers::write_package_file(path, app, options);
    return path;
  }

  // `environment`: variable assignments for the command, before its name.
  CommandResult zor(const std::string& arguments, const std::string& environment = "") {
    // Successive calls reuse these two files. The shell's redirection truncates them, and the
    // result holds copies of their text, so an earlier CommandResult stays valid after a later
    // call.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    // `arguments` goes to the shell unquoted, which splits it into words; a caller whose argument
    // may be empty or hold special characters has to quote it itself.
    const std::string command =
        fmt::format("{} '{}' {} >'{}' 2>'{}'", environment, ZOR_COMMAND, arguments, out.string(), err.string());
    // std::system returns a wait status, not an exit code, so it is decoded with WIFEXITED and
    // WEXITSTATUS before a test compares it with 0, 1 or 2.
    const int status = std::system(command.c_str());
    return CommandResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  zor::testing::ScratchDirectory scratch_{"zor-tool-test"};
  // Refers to what scratch_ returns, so scratch_ must be declared first: members are initialised
  // in declaration order.
  const std::filesystem::path& dir_ = scratch_.path();
};

// A small application with one item of each kind. The tests repeat its values in their expected
// text, so a change here needs the same change there. Its single tile is less than a loader batch,
// which is why tests that need `verify` to succeed use loadable().
Application sample() {
  Application app;
  app.compiler_version = "zc 2.0";
  std::vector<std::uint8_t> bytes(64);
  // The bytes run from 1 to 64. None is zero, so blob content can be told apart from the zero fill
  // in a tile image.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  app.blobs.push_back(package::Blob{package::sha256(bytes), bytes});
  // The segment covers 0x40 bytes at 0x4c010 but takes only 0x20 of them from the blob; the
  // TileImage test expects the other 0x20 to be zeros.
  app.tiles.push_back(package::TileImage{3, 0x4c010, 0, 0, {package::Segment{0x4c010, 0x40, 0, 0, 0x20, 0}}});
  // The quote in the name makes the output formats differ: text prints x"1 as it is, JSON must
  // escape it as x\"1.
  app.inputs.push_back(package::Binding{"x\"1", "f32", {4}, {package::RegionSlice{3, 0x4c010, 0, 16}}});
  app.entry_points.push_back(package::EntryPoint{"main", 1, 2});
  app.device_config_writes.push_back(package::DeviceConfigWrite{0x40, 0xbeef});
  return app;
}

// sample() on 64 tiles, tile t at physical tile t: what the loader accepts.
Application loadable() {
  Application app = sample();
  // The 64 new tiles refer to the same blob, so the package still has one blob and 64 decoded
  // bytes, which the decoded-bytes test relies on.
  app.tiles.clear();
  for (std::uint32_t t = 0; t < 64; ++t) {
    app.tiles.push_back(package::TileImage{t, 0x4c010, 0, 0, {package::Segment{0x4c010, 0x40, 0, 0, 0x20, 0}}});
  }
  app.inputs[0].slices[0].tile = 0;
  return app;
}

TEST_F(PackageCommand, VerifyAcceptsWhatTheWriterMakes) {
  // The second way of writing the same application: compressed blobs, small message segments and
  // three extra bytes after the message. Verify must report it exactly as it reports the default
  // form.
  writers::PackageWriteOptions zstd;
  zstd.default_codec = writers::CODEC_ZSTD;
  zstd.segment_words = 4;
  zstd.trailing_bytes = {1, 2, 3};
  for (const auto& options : {writers::PackageWriteOptions{}, zstd}) {
    const CommandResult run = zor("package verify " + write("good.zpkg", loadable(), options).string());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("valid package, compiler zc 2.0, 64 tiles, 1 blobs"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(PackageCommand, VerifyRejectsWithTheLibrarysText) {
  writers::PackageWriteOptions wrong_digest;
  wrong_digest.build_digest = std::vector<std::uint8_t>(32, 0);
  writers::PackageWriteOptions codec_2;
  codec_2.default_codec = 2;
  writers::PackageWriteOptions old_target;
  old_target.header.target = "zorq4";
  Application overlapping = sample();
  // The first segment ends at 0x4c010 + 0x40 = 0x4c050 and this one starts at 0x4c040, so they
  // share 16 bytes. Both end at 0x4c050, as the expected message shows.
  overlapping.tiles[0].segments.push_back(package::Segment{0x4c040, 0x10, 0, 0, 0, 0});
  struct Case {
    fs::path file;
    const char* error;
  };
  const Case cases[] = {
      {write("digest.zpkg", sample(), wrong_digest), "invalid package: build digest mismatch"},
      {write("codec.zpkg", sample(), codec_2),
       "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema."},
      {write("target.zpkg", sample(), old_target), "invalid package: incompatible package header"},
      {write("overlap.zpkg", overlapping, {}),
       "invalid package: overlapping segments on tile 3: 0x4c010..0x4c050 and 0x4c040..0x4c050"},
  };
  for (const auto& c : cases) {
    const CommandResult run = zor("package verify " + c.file.string());
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, not searched, so an extra line or a missing file
    // name fails the test too.
    EXPECT_EQ(run.err, c.file.string() + ": " + c.error + "\n");
    EXPECT_EQ(run.out, "");
  }
  const CommandResult missing = zor("package verify " + (dir_ / "missing.zpkg").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with((dir_ / "missing.zpkg").string() + ": Cap'n Proto error: ")) << missing.err;
  const CommandResult directory = zor("package verify " + dir_.string());
  EXPECT_EQ(directory.status, 1);
  EXPECT_TRUE(directory.err.starts_with(dir_.string() + ": ")) << directory.err;
}

// What the loader refuses before it touches a device, verify refuses with the loader's text.
TEST_F(PackageCommand, VerifyRefusesWhatTheLoaderRefuses) {
  // 64 tiles make one batch, so removing one leaves 63 and an incomplete batch.
  Application short_of_a_batch = loadable();
  short_of_a_batch.tiles.pop_back();
  Application misplaced = loadable();
  // 0x4c000 is 311296 in decimal, the number in the expected message. The entry point moves along
  // with the segment, so the two still agree and the address is what gets refused.
  misplaced.tiles[7].segments[0].address = 0x4c000;
  misplaced.tiles[7].entry_point = 0x4c000;
  struct Case {
    fs::path file;
    std::string error;
  };
  const Case cases[] = {
      {write("63.zpkg", short_of_a_batch),
       "not loadable: invalid device data: tile count is not complete loader batches"},
      {write("misplaced.zpkg", misplaced),
       "not loadable: invalid device data: tile 7 begins at Some(311296), not secondary-loader address 0x4c010"},
  };
  for (const auto& c : cases) {
    const CommandResult run = zor("package verify " + c.file.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.file.string() + ": " + c.error + "\n");
    const CommandResult json = zor("package verify --json " + c.file.string());
    EXPECT_EQ(json.status, 1);
    // With --json the reason for a refusal is on standard output, while the exit status is still
    // 1.
    EXPECT_NE(json.out.find(R"("valid":false,"failed_check":"loader","error":")" + c.error + "\""), std::string::npos)
        << json.out;
  }
  const CommandResult good = zor("package verify --json " + write("good.zpkg", loadable()).string());
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find(R"("valid":true,"compiler_version":"zc 2.0","tiles":64,"loader_batches":1)"),
            std::string::npos)
      << good.out;
}

TEST_F(PackageCommand, Info) {
  // sample() would not pass the loader's batch check, yet `info` must describe it with status 0.
  const fs::path file = write("info.zpkg", sample());
  const CommandResult text = zor("package info " + file.string());
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"compiler version: zc 2.0\n", "tile 3: entry point 0x4c010",
                           "1 segment, image 64 bytes at 0x4c010\n", "blob 0: 64 bytes, sha256 ",
                           "x\"1 f32 [4], 1 slice\n", "main: command 1, 2 external syncs\n", "0x40 = 0xbeef\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  // The library computes the digest from a second, identical sample(), and it is spelt as two
  // lower-case hex digits a byte, the form the command prints.
  const std::string digest = [&] {
    const auto d = sample().build_digest();
    std::string hex;
    for (auto b : d) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  EXPECT_NE(text.out.find("build digest: " + digest), std::string::npos);

  const CommandResult json = zor("package info --json " + file.string());
  ASSERT_EQ(json.status, 0) << json.err;
  // JSON gives numbers in decimal: the write of 0xbeef at offset 0x40 becomes value 48879 at
  // offset 64.
  for (const std::string& fragment :
       {std::string(R"("compiler_version":"zc 2.0")"), R"("build_digest":")" + digest + "\"",
        std::string(R"("physical_tile":3)"), std::string(R"("image_bytes":64)"), std::string(R"("name":"x\"1")"),
        std::string(R"("device_config_writes":[{"offset":64,"value":48879}])")}) {
    EXPECT_NE(json.out.find(fragment), std::string::npos) << fragment << "\n" << json.out;
  }
}

// Each call's input and output lengths: what a caller prepares --input with.
TEST_F(PackageCommand, InfoGivesEachCallsInputAndOutputBytes) {
  const writers::SampleSet sample = writers::make_sample_set();
  const fs::path file = write("calls.zpkg", sample.application);
  const CommandResult text = zor("package info " + file.string());
  ASSERT_EQ(text.status, 0) << text.err;
  const CommandResult json = zor("package info --json " + file.string());
  ASSERT_EQ(json.status, 0) << json.err;
  const auto calls = nlohmann::json::parse(json.out).at("host_exchange").at("calls");
  // This must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(calls.size(), sample.calls.size());
  for (std::size_t index = 0; index < sample.calls.size(); ++index) {
    const writers::SampleCall& call = sample.calls[index];
    SCOPED_TRACE(call.name);
    EXPECT_NE(text.out.find(fmt::format("    {}: {} bytes in, {} bytes out, command ", call.name, call.input.size(),
                                        call.expected_output.size())),
              std::string::npos)
        << text.out;
    EXPECT_EQ(calls[index].at("name"), call.name);
    EXPECT_EQ(calls[index].at("input_bytes"), call.input.size());
    EXPECT_EQ(calls[index].at("output_bytes"), call.expected_output.size());
  }
}

TEST_F(PackageCommand, TileImage) {
  const fs::path file = write("tile.zpkg", sample());
  const fs::path image = dir_ / "tile3.bin";
  const CommandResult written = zor(fmt::format("package tile-image {} 3 -o {}", file.string(), image.string()));
  ASSERT_EQ(written.status, 0) << written.err;
  // The expected image is 64 bytes: 1 to 32 from the blob, then 32 zeros for the part of the
  // segment that has no file data.
  std::string expected(0x40, '\0');
  for (int i = 0; i < 0x20; ++i) expected[static_cast<std::size_t>(i)] = static_cast<char>(i + 1);
  EXPECT_EQ(slurp(image), expected);

  const CommandResult to_stdout = zor(fmt::format("package tile-image {} 3", file.string()));
  EXPECT_EQ(to_stdout.out, expected);

  // The argument is a physical tile number, not a position in the list: the one tile is number 3,
  // so 4 is unknown.
  const CommandResult unknown = zor(fmt::format("package tile-image {} 4", file.string()));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            file.string() + ": invalid package: unknown tile 4 (the package has 1 tiles, physical tiles 3 to 3)\n");

  const CommandResult unwritable = zor(fmt::format("package tile-image {} 3 -o /nonexistent/x", file.string()));
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "/nonexistent/x: No such file or directory\n");
  // Opening /dev/full succeeds and writing to it fails with ENOSPC, so this covers an error that
  // appears only once data is written. The device does not exist on every platform, hence the
  // check.
  if (fs::exists("/dev/full")) {
    const CommandResult full = zor(fmt::format("package tile-image {} 3 -o /dev/full", file.string()));
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "/dev/full: No space left on device\n");
    const fs::path err = dir_ / "full-stdout.err";
    // zor() sends standard output to a file of its own, so this case has to build its command line
    // itself.
    const int status = std::system(
        fmt::format("'{}' package tile-image {} 3 >/dev/full 2>'{}'", ZOR_COMMAND, file.string(), err.string())
            .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(slurp(err), "standard output: No space left on device\n");
  }
}

TEST_F(PackageCommand, MaxDecodedBytesBoundsEverySubcommandThatReads) {
  // loadable(): one blob of 64 bytes.
  const fs::path file = write("limited.zpkg", loadable());
  const std::string image = (dir_ / "tile0.bin").string();
  for (const std::string subcommand : {"info", "verify", "tile-image"}) {
    SCOPED_TRACE(subcommand);
    const std::string arguments = subcommand == "tile-image"
                                      ? fmt::format("tile-image '{}' 0 -o '{}'", file.string(), image)
                                      : fmt::format("{} '{}'", subcommand, file.string());
    // The limit is inclusive: the blob decodes to 64 bytes, so 64 passes and 63 below is refused.
    const CommandResult enough = zor(fmt::format("package {} --max-decoded-bytes 64", arguments));
    EXPECT_EQ(enough.status, 0) << enough.err;
    // This is 2^64 - 1, the largest accepted value; the list of malformed values holds the next
    // number, 2^64.
    const CommandResult most = zor(fmt::format("package {} --max-decoded-bytes 18446744073709551615", arguments));
    EXPECT_EQ(most.status, 0) << most.err;

    const CommandResult short_by_one = zor(fmt::format("package {} --max-decoded-bytes 63", arguments));
    EXPECT_EQ(short_by_one.status, 1);
    EXPECT_EQ(short_by_one.err, file.string() + ": I/O error: decoded blobs exceed the limit of 63 bytes\n");

    // These are usage errors and exit with 2, unlike a package over the limit, which exits with 1.
    // The quotes around the value keep the empty string as an argument.
    for (const std::string malformed : {"abc", "-1", "", "1.5", "0x40", "18446744073709551616"}) {
      const CommandResult refused = zor(fmt::format("package {} --max-decoded-bytes '{}'", arguments, malformed));
      EXPECT_EQ(refused.status, 2) << malformed;
      EXPECT_TRUE(refused.err.starts_with(fmt::format(
          "zor: --max-decoded-bytes: Value \"{}\" is not a whole number of bytes from 0 to 18446744073709551615\n"
          "usage: zor package {} [OPTIONS] FILE",
          malformed, subcommand)))
          << refused.err;
    }
  }
}

TEST_F(PackageCommand, EverySubcommandThatReadsTakesItsThreadsFromTheOptionOrTheEnvironment) {
  // 128 tiles on zstd blobs of their own, two of them spoiled in the second file.
  const Application app = writers::tile_application(128, [](std::uint32_t t) {
    // Sizes grow by 37 bytes a tile, from 17000 for tile 0 to 21699 for tile 127, so no two images
    // are equal and the work is uneven between threads.
    std::vector<std::uint8_t> image(17000 + 37 * t);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 13 == 0 ? t : i / 7);
    return image;
  });
  writers::PackageWriteOptions zstd;
  zstd.default_codec = writers::CODEC_ZSTD;
  const fs::path good = write("good.zpkg", app, zstd);
  writers::PackageWriteOptions spoiled = zstd;
  // Filling the list first leaves the other 126 blobs without overrides. Blob 20 then gets a wrong
  // digest and blob 90 an unknown codec: two different errors, so the message tells which one was
  // reported.
  spoiled.blobs.resize(128, writers::BlobEncoding{writers::CODEC_ZSTD, std::nullopt, std::nullopt, std::nullopt});
  spoiled.blobs[20].sha256 = std::vector<std::uint8_t>(32, 1);
  spoiled.blobs[90].codec = 5;
  const fs::path bad = write("bad.zpkg", app, spoiled);
  for (const std::string subcommand : {"info --json", "verify --json", "tile-image"}) {
    for (const fs::path& file : {good, bad}) {
      // Tile 95 is not one of the spoiled ones, yet asking for its image from the bad file must
      // fail: the package is checked as a whole before a tile is taken from it.
      const std::string arguments = subcommand == "tile-image" ? fmt::format("tile-image '{}' 95", file.string())
                                                               : fmt::format("{} '{}'", subcommand, file.string());
      // The single-threaded run is the reference. The other thread settings, 0 and the default
      // among them, must give the same status and the same bytes on both streams.
      const CommandResult one = zor(fmt::format("package {} --threads 1", arguments));
      EXPECT_EQ(one.status, file == good ? 0 : 1) << one.err;
      for (const std::string threads : {"--threads 2", "--threads 8", "--threads 0", ""}) {
        const CommandResult many = zor(fmt::format("package {} {}", arguments, threads));
        EXPECT_EQ(many.status, one.status) << arguments << " " << threads;
        EXPECT_EQ(many.out, one.out) << arguments << " " << threads;
        EXPECT_EQ(many.err, one.err) << arguments << " " << threads;
      }
      const CommandResult environment = zor(fmt::format("package {}", arguments), "ZOR_READ_THREADS=3");
      EXPECT_EQ(environment.out, one.out) << arguments;
      EXPECT_EQ(environment.err, one.err) << arguments;
    }
  }
  // Blob 20's error wins over blob 90's, whichever thread comes across its blob first.
  EXPECT_EQ(zor(fmt::format("package verify '{}'", bad.string())).err,
            bad.string() + ": invalid package: blob digest mismatch\n");
  const CommandResult refused = zor(fmt::format("package info '{}' --threads 1.5", good.string()));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(
      refused.err.starts_with("zor: --threads: Value \"1.5\" is not a whole number of threads from 0 to 4294967295\n"
                              "usage: zor package info [OPTIONS] FILE"))
      << refused.err;
}

}  // namespace
}  // namespace zor::tools
