#pragma once
// `zor package ...`: look inside an application package.

#include <CLI/CLI.hpp>

namespace zor::tools {

// Adds the `package` command and its subcommands to `app`. Each subcommand, when
// run, stores its exit status in `exit_code`.
void add_package_commands(CLI::App& app, int& exit_code);

}  // namespace zor::tools
