/*
 * Registers a subcommand whose parsed options drive one listing, rendered as an aligned table or
 * as JSON. Registration fills in the default pattern, parsing may overwrite it, and the callback
 * then hands the options to run_list. That fetches the inspected nodes, passes them to one of two
 * renderers that return a string, prints it and yields the exit code stored for the caller.
 */
#include "device_list_command.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zor::tools {

namespace {

struct ListOptions {
  std::string pattern;
  bool json = false;
};

// --devices, else ZOR_DEVICE_GLOB (an empty one counts as unset), else /dev/zor*.
std::string default_pattern() {
  const char* named = std::getenv("ZOR_DEVICE_GLOB");
  return named != nullptr && *named != '\0' ? named : DEFAULT_DEVICE_GLOB;
}

// Existence is tested first because a failed stat also leaves character_device false; a path can
// match the glob and vanish before it is inspected.
std::string kind_of(const DeviceNode& node) {
  if (!node.exists) return "gone";
  return node.character_device ? "character device" : "not a character device";
}

std::string device_number(const DeviceNode& node) {
  return node.character_device ? fmt::format("{}:{}", node.major, node.minor) : "-";
}

int run_list(const ListOptions& options) {
  auto nodes = list_device_nodes(options.pattern);
  // A failed lookup ends with code 1, while an empty list counts as success and is left to the
  // renderers.
  if (!nodes) {
    fmt::print(stderr, "zor: cannot list device nodes matching {}: {}\n", options.pattern, nodes.error());
    return 1;
  }
  fmt::print("{}", options.json ? device_list_json(*nodes) : device_list_text(*nodes, options.pattern));
  return 0;
}

}  // namespace

std::string device_list_text(const std::vector<DeviceNode>& nodes, const std::string& pattern) {
  if (nodes.empty()) return fmt::format("no ZOR device nodes match {}\n", pattern);
  using Row = std::array<std::string, 5>;
  std::vector<Row> rows = {{"NODE", "KIND", "ACCESS", "DEVICE", "USABLE"}};
  for (const DeviceNode& node : nodes) {
    rows.push_back({node.path, kind_of(node), node.read_write_access ? "read-write" : "refused", device_number(node),
                    node.usable() ? "yes" : "no"});
  }
  // Widths count bytes and include the header: with paths of 9 and 10 bytes the first column is 10
  // wide, so "NODE" gets 6 spaces of padding before the 2 separating ones.
  std::array<std::size_t, 5> widths{};
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    // The last column is appended unpadded, so padding leaves no trailing spaces.
    for (std::size_t column = 0; column + 1 < row.size(); ++column) {
      line += fmt::format("{:<{}}  ", row[column], widths[column]);
    }
    text += line + row.back() + "\n";
  }
  return text;
}

std::string device_list_json(const std::vector<DeviceNode>& nodes) {
  // An explicit array makes an empty listing print as [], where a default-constructed value would
  // print null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DeviceNode& node : nodes) {
    nlohmann::ordered_json entry = {{"node", node.path},
                                    {"character_device", node.character_device},
                                    {"read_write", node.read_write_access},
                                    {"usable", node.usable()},
                                    {"major", nullptr},
                                    {"minor", nullptr}};
    // Assigning to the null placeholders keeps the keys and their order the same for both kinds of
    // node.
    if (node.character_device) {
      entry["major"] = node.major;
      entry["minor"] = node.minor;
    }
    list.push_back(std::move(entry));
  }
  // Node paths are whatever the file system holds: bytes that are not UTF-8 are replaced, not refused.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void add_device_list_command(CLI::App& device, int& exit_code) {
  // The options are bound by reference and used after this function returns; the callback's copy
  // of the pointer keeps them alive. exit_code is captured by reference too, so it must outlive
  // parsing.
  auto options = std::make_shared<ListOptions>();
  options->pattern = default_pattern();
  CLI::App* list = device.add_subcommand(
      "list", "List the host's ZOR device nodes without opening them (opening one initialises its device)");
  list->add_option("--devices", options->pattern, "Glob of the device nodes (default: ZOR_DEVICE_GLOB, or /dev/zor*)")
      ->type_name("GLOB")
      ->check(CLI::Validator(
          [](std::string& pattern) { return pattern.empty() ? std::string("the pattern is empty") : std::string(); },
          ""));
  list->add_flag("--json", options->json, "Print the nodes as a JSON list");
  list->callback([options, &exit_code] { exit_code = run_list(*options); });
}

}  // namespace zor::tools
