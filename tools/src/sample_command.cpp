/*
 * Creates the target directory, builds the sample set in memory and writes its files one after
 * another, stopping at the first that fails. The command line's callback does the work and leaves
 * 0 or 1 in the caller's exit code.
 */
#include "sample_command.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "file_io.hpp"
#include "stop_on_signals.hpp"
#include "zor/writers/sample_set.hpp"

namespace zor::tools {

namespace {

// Each file whole or not at all, with Ctrl-C held until the last is in place.
int write_sample(const std::string& directory) {
  const StopSignalsHeld held;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    fmt::print(stderr, "zor: {}: {}\n", directory, error.message());
    return 1;
  }
  // The file set is built from the absolute path, while the writes and messages below keep the
  // path as it was given.
  const auto absolute = std::filesystem::absolute(directory, error);
  if (error) {
    fmt::print(stderr, "zor: {}: {}\n", directory, error.message());
    return 1;
  }
  const auto sample = writers::make_sample_set();
  for (const writers::SampleFile& file : writers::sample_set_files(absolute, sample)) {
    // A failure returns at once; nothing here removes the files written before it.
    if (auto written = write_output((std::filesystem::path(directory) / file.name).string(), file.bytes); !written) {
      fmt::print(stderr, "zor: {}\n", written.error());
      return 1;
    }
  }
  fmt::print("wrote the sample set to {}: {} ({} tiles), {}, {}", directory, writers::SAMPLE_PACKAGE,
             sample.application.tiles.size(), writers::SAMPLE_BOOTLOADER, writers::SAMPLE_CONFIGURATION);
  for (const auto& call : sample.calls) fmt::print(", {0}.input, {0}.expected", call.name);
  fmt::print("\nthe smoke tests' variables are in {}/{}\n", directory, writers::SAMPLE_ENVIRONMENT);
  return 0;
}

}  // namespace

void add_sample_command(CLI::App& app, int& exit_code) {
  // The callback runs during parsing, after this function has returned, so it shares ownership of
  // the string; exit_code is captured by reference and must outlive the parse.
  auto directory = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "sample", "Write a sample package, bootloader image, device configuration, inputs and expected outputs");
  command->add_option("directory", *directory, "where to write the files (created if missing)")->required();
  command->callback([directory, &exit_code] { exit_code = write_sample(*directory); });
}

}  // namespace zor::tools
