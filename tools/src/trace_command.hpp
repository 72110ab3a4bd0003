#pragma once
// `zor trace merge A.json B.json ... -o C.json`: one trace-event file from
// several, such as `zor run --trace` and `zor-emulate --trace` of the same run,
// so that the host and the device are seen on one timeline. Both write the
// monotonic clock's microseconds, so events are kept as they are; a process id
// that an earlier file already uses is given a free one, so that processes of
// different files never share tracks, and so is a thread id that another
// process already uses, in an earlier file or in its own.

#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace zor::tools {

// The documents' events in one document, in the order given; "PATH: reason"
// for the first that is not a trace-event document.
tl::expected<nlohmann::json, std::string> merge_traces(
    const std::vector<std::pair<std::string, nlohmann::json>>& documents);

void add_trace_command(CLI::App& app, int& exit_code);

}  // namespace zor::tools
