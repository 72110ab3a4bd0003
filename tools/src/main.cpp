// The `zor` command: tools for people working with ZOR packages and devices.

#include <CLI/CLI.hpp>

#include "package_commands.hpp"
#include "sample_command.hpp"
#include "zor/log/stderr_sink.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Tools for the ZOR host stack", "zor"};
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Print the libraries' events on standard error");

  int exit_code = 0;
  zor::tools::add_package_commands(app, exit_code);
  zor::tools::add_sample_command(app, exit_code);

  zor::log::StderrSink sink(zor::log::Level::Trace);
  app.parse_complete_callback([&] {
    if (verbose) zor::log::install_sink(&sink);
  });
  CLI11_PARSE(app, argc, argv);
  zor::log::install_sink(nullptr);
  return exit_code;
}
