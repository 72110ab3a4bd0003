#pragma once
// `zor run`: load a package on one device or several at once (a thread each),
// run one host call, write and check its output, with a summary, an optional
// trace and progress; and `zor device init`: bring-up only, on one device. Both
// do their device work off the main thread, which Ctrl-C stops.

#include <CLI/CLI.hpp>

#include "device_list_command.hpp"  // `zor device list`, which add_device_command adds beside `init`

namespace zor::tools {

void add_run_command(CLI::App& app, int& exit_code);
void add_device_command(CLI::App& app, int& exit_code);

}  // namespace zor::tools
