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

#include "zor/package/application.hpp"
#include "zor/support/package_writer.hpp"

namespace zor::tools {
namespace {

namespace fs = std::filesystem;
using package::Application;

struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class PackageCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("zor_tool_test_{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Application& app, const support::PackageWriteOptions& options = {}) {
    const fs::path path = dir_ / name;
    support::write_package_file(path, app, options);
    return path;
  }

  CommandResult zor(const std::string& arguments) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string command = fmt::format("'{}' {} >'{}' 2>'{}'", ZOR_COMMAND, arguments, out.string(), err.string());
    const int status = std::system(command.c_str());
    return CommandResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  fs::path dir_;
};

Application sample() {
  Application app;
  app.compiler_version = "zc 2.0";
  std::vector<std::uint8_t> bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  app.blobs.push_back(package::Blob{package::sha256(bytes), bytes});
  app.tiles.push_back(package::TileImage{3, 0x4c010, 0, 0, {package::Segment{0x4c010, 0x40, 0, 0, 0x20, 0}}});
  app.inputs.push_back(package::Binding{"x\"1", "f32", {4}, {package::RegionSlice{3, 0x4c010, 0, 16}}});
  app.entry_points.push_back(package::EntryPoint{"main", 1, 2});
  app.device_config_writes.push_back(package::DeviceConfigWrite{0x40, 0xbeef});
  return app;
}

TEST_F(PackageCommand, VerifyAcceptsWhatTheWriterMakes) {
  support::PackageWriteOptions zstd;
  zstd.default_codec = support::CODEC_ZSTD;
  zstd.segment_words = 4;
  zstd.trailing_bytes = {1, 2, 3};
  for (const auto& options : {support::PackageWriteOptions{}, zstd}) {
    const CommandResult run = zor("package verify " + write("good.zpkg", sample(), options).string());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("valid package, compiler zc 2.0, 1 tiles, 1 blobs"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(PackageCommand, VerifyRejectsWithTheLibrarysText) {
  support::PackageWriteOptions wrong_digest;
  wrong_digest.build_digest = std::vector<std::uint8_t>(32, 0);
  support::PackageWriteOptions codec_2;
  codec_2.default_codec = 2;
  support::PackageWriteOptions old_target;
  old_target.header.target = "zorq4";
  Application overlapping = sample();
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
    EXPECT_EQ(run.err, std::string(c.error) + "\n");
    EXPECT_EQ(run.out, "");
  }
  const CommandResult missing = zor("package verify " + (dir_ / "missing.zpkg").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Cap'n Proto error: ")) << missing.err;
}

TEST_F(PackageCommand, Info) {
  const fs::path file = write("info.zpkg", sample());
  const CommandResult text = zor("package info " + file.string());
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"compiler version: zc 2.0\n", "tile 3: entry point 0x4c010",
                           "1 segment, image 64 bytes at 0x4c010\n", "blob 0: 64 bytes, sha256 ",
                           "x\"1 f32 [4], 1 slice\n", "main: command 1, 2 external syncs\n", "0x40 = 0xbeef\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  const std::string digest = [&] {
    const auto d = sample().build_digest();
    std::string hex;
    for (auto b : d) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  EXPECT_NE(text.out.find("build digest: " + digest), std::string::npos);

  const CommandResult json = zor("package info --json " + file.string());
  ASSERT_EQ(json.status, 0) << json.err;
  for (const std::string& fragment :
       {std::string(R"("compiler_version":"zc 2.0")"), R"("build_digest":")" + digest + "\"",
        std::string(R"("physical_tile":3)"), std::string(R"("image_bytes":64)"), std::string(R"("name":"x\"1")"),
        std::string(R"("device_config_writes":[{"offset":64,"value":48879}])")}) {
    EXPECT_NE(json.out.find(fragment), std::string::npos) << fragment << "\n" << json.out;
  }
}

TEST_F(PackageCommand, TileImage) {
  const fs::path file = write("tile.zpkg", sample());
  const fs::path image = dir_ / "tile3.bin";
  const CommandResult written = zor(fmt::format("package tile-image {} 3 -o {}", file.string(), image.string()));
  ASSERT_EQ(written.status, 0) << written.err;
  std::string expected(0x40, '\0');
  for (int i = 0; i < 0x20; ++i) expected[static_cast<std::size_t>(i)] = static_cast<char>(i + 1);
  EXPECT_EQ(slurp(image), expected);

  const CommandResult to_stdout = zor(fmt::format("package tile-image {} 3", file.string()));
  EXPECT_EQ(to_stdout.out, expected);

  const CommandResult unknown = zor(fmt::format("package tile-image {} 4", file.string()));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "invalid package: unknown tile 4\n");
}

}  // namespace
}  // namespace zor::tools
