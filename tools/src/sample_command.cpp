#include "sample_command.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>

#include "zor/writers/sample_set.hpp"

namespace zor::tools {

void add_sample_command(CLI::App& app, int& exit_code) {
  auto directory = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "sample", "Write a sample package, bootloader image, device configuration, inputs and expected outputs");
  command->add_option("directory", *directory, "where to write the files (created if missing)")->required();
  command->callback([directory, &exit_code] {
    try {
      const auto sample = writers::make_sample_set();
      writers::write_sample_set(*directory, sample);
      fmt::print("wrote the sample set to {}: {} ({} tiles), {}, {}", *directory, writers::SAMPLE_PACKAGE,
                 sample.application.tiles.size(), writers::SAMPLE_BOOTLOADER, writers::SAMPLE_CONFIGURATION);
      for (const auto& call : sample.calls) fmt::print(", {0}.input, {0}.expected", call.name);
      fmt::print("\nthe smoke tests' variables are in {}/{}\n", *directory, writers::SAMPLE_ENVIRONMENT);
      exit_code = 0;
    } catch (const std::exception& error) {
      fmt::print(stderr, "cannot write the sample set: {}\n", error.what());
      exit_code = 1;
    }
  });
}

}  // namespace zor::tools
