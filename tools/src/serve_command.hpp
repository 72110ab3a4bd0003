#pragma once
// `zor serve`: keeps a package loaded on every device of the host and answers
// the Open Inference Protocol over HTTP until SIGINT or SIGTERM, then lets
// what it took finish within a grace period and cleans every device up. In a
// zor built without the serving transports (ZOR_SERVE off) it says so.

#include <CLI/CLI.hpp>

namespace zor::tools {

void add_serve_command(CLI::App& app, int& exit_code);

}  // namespace zor::tools
