#pragma once
// `zor run`: load a package on a device, run one host call, write and check its
// output, with a summary, an optional trace and progress; and `zor device init`:
// bring-up only. Both do their device work on a worker thread that Ctrl-C stops.

#include <CLI/CLI.hpp>

#include "device_list_command.hpp"  // `zor device list`, which add_device_command adds beside `init`

namespace zor::tools {

void add_run_command(CLI::App& app, int& exit_code);
void add_device_command(CLI::App& app, int& exit_code);

}  // namespace zor::tools
