#pragma once
// `zor device list`: the host's ZOR device nodes, each with whether it is a
// character device this user may open for reading and writing, and its device
// number. It inspects nodes with stat and access only and never opens one,
// since opening a node initialises its device under whatever runs on it.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "device_nodes.hpp"

namespace zor::tools {

// Where the nodes are looked for when neither --devices nor ZOR_DEVICE_GLOB says.
inline constexpr const char* DEFAULT_DEVICE_GLOB = "/dev/zor*";

// The listing as text: a header and one aligned row per node, or
// "no ZOR device nodes match PATTERN" when there is none.
std::string device_list_text(const std::vector<DeviceNode>& nodes, const std::string& pattern);
// The listing as one line of JSON: a list of objects with the fields "node",
// "character_device", "read_write", "usable", "major" and "minor" (the last
// two null unless the node is a character device).
std::string device_list_json(const std::vector<DeviceNode>& nodes);

// Adds `list` under the `device` subcommand.
void add_device_list_command(CLI::App& device, int& exit_code);

}  // namespace zor::tools
