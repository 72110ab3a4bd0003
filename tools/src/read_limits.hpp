#pragma once
// The options of commands that read a package: how much its blobs may decode
// to, and on how many threads they are decoded.

#include <CLI/CLI.hpp>

#include "zor/package/read_options.hpp"

namespace zor::tools {

// Adds --max-decoded-bytes to `command`, read into `options` (its default is
// the library's), and --threads, whose default is ZOR_READ_THREADS, or one
// thread per core when that is unset.
void add_read_options(CLI::App& command, package::ReadOptions& options);

}  // namespace zor::tools
