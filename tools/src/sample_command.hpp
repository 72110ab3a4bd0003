#pragma once
// `zor sample DIR`: writes the sample set, everything the smoke tests need to
// run against the emulated device.

#include <CLI/CLI.hpp>

namespace zor::tools {

void add_sample_command(CLI::App& app, int& exit_code);

}  // namespace zor::tools
