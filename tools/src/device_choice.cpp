/*
 * Turns the command line's device options and the environment into a checked list of devices.
 * choose_devices makes the decision: a count of emulated devices settles it alone, and otherwise
 * the given nodes, or those found in the environment, are checked one by one against those before
 * them. The first problem ends the check with an error and no list. The environment is read anew
 * on each call and nothing is kept between calls.
 */
#include "device_choice.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace zor::tools {

namespace {

// Blank text gives an empty view. The result points into the text passed in, so it must not
// outlive it.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string default_device() {
  const char* named = std::getenv("ZOR_DEVICE");
  // The null test has to come first, as getenv gives null for an unset variable.
  return named != nullptr && *named != '\0' ? named : "/dev/zor0";
}

std::vector<std::string> default_devices() {
  std::vector<std::string> devices;
  if (const char* named = std::getenv("ZOR_DEVICES"); named != nullptr) {
    std::string_view rest = named;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma left, find gives npos and substr takes the whole rest.
      const std::string_view item = trimmed(rest.substr(0, comma));
      if (!item.empty()) devices.emplace_back(item);
      // A trailing comma leaves an empty rest, which ends the loop: "a,,b," gives a and b.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // Also reached when the variable is set but holds only blanks and commas, so the list has at
  // least one node.
  if (devices.empty()) devices.push_back(default_device());
  return devices;
}

std::string device_name(const std::string& node) {
  const std::string name = std::filesystem::path(node).filename().string();
  // A path that ends in a slash has no file name, so the node itself is used and the name is empty
  // only for an empty node.
  return name.empty() ? node : name;
}

tl::expected<std::vector<DeviceChoice>, DeviceChoiceError> choose_devices(const std::vector<std::string>& given,
                                                                          bool emulate, std::size_t emulate_devices) {
  std::vector<DeviceChoice> devices;
  // Takes precedence over both given and emulate. The numbered nodes cannot clash, so they skip
  // the checks below.
  if (emulate_devices > 0) {
    for (std::size_t index = 0; index < emulate_devices; ++index) {
      devices.push_back({fmt::format("/dev/zor{}", index), true});
    }
    return devices;
  }
  const char* source = given.empty() ? "ZOR_DEVICES" : "--device";
  // Not empty on either side, so cutting it to one below keeps a real node and drops the others
  // unchecked.
  std::vector<std::string> nodes = given.empty() ? default_devices() : given;
  // One emulated device, at the node a run without it would use first.
  if (emulate) nodes.resize(1);
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (nodes[index].empty()) {
      return tl::unexpected(DeviceChoiceError{source, "an empty path names no device (a node such as /dev/zor0)"});
    }
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      // Compared before the names, as equal nodes also have equal names and would otherwise get
      // the less fitting message.
      if (nodes[earlier] == nodes[index]) {
        return tl::unexpected(DeviceChoiceError{source, nodes[index] + " is given twice"});
      }
      // Different paths can still clash: /dev/zor0 and /tmp/zor0 are both called zor0.
      if (device_name(nodes[earlier]) == device_name(nodes[index])) {
        return tl::unexpected(DeviceChoiceError{
            source, fmt::format("{} and {} have the same name, {}, which names each device's output file",
                                nodes[earlier], nodes[index], device_name(nodes[index]))});
      }
    }
    devices.push_back({nodes[index], emulate});
  }
  return devices;
}

}  // namespace zor::tools
