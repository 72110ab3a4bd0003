// `zor serve` in a zor built without its transports (ZOR_SERVE off).

#include <fmt/format.h>

#include "serve_command.hpp"

namespace zor::tools {

void add_serve_command(CLI::App& app, int& exit_code) {
  CLI::App* command = app.add_subcommand("serve", "Serve a package's calls over HTTP (not built into this zor)");
  command->allow_extras();
  command->callback([&exit_code] {
    fmt::print(stderr,
               "zor: serve was not built into this zor: configure with -DZOR_SERVE=ON, which needs Boost and gRPC\n");
    exit_code = 1;
  });
}

}  // namespace zor::tools
