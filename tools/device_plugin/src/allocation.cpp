/*
 * Turns lists of device IDs into answers for the kubelet: the paths and variables a container
 * receives, or the IDs best picked next. Both functions keep no state and look IDs up in the list
 * passed in, so an answer is only as current as that list. They share one helper that orders IDs
 * and drops repeats.
 */
#include "allocation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zor::device_plugin {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void sort_in_node_order(std::vector<std::string>& ids) {
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return tools::node_order_less(a, b); });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

tl::expected<ContainerAllocation, std::string> allocate(const std::vector<PluginDevice>& devices,
                                                        const std::vector<std::string>& requested) {
  if (requested.empty()) return tl::unexpected(std::string("no device requested"));
  std::vector<std::string> ids = requested;
  sort_in_node_order(ids);
  // Refused IDs are collected instead of returning at the first, so one message names them all,
  // such as "cannot allocate unknown devices zor7, zor9; unhealthy devices zor1".
  std::vector<std::string> unknown;
  std::vector<std::string> unhealthy;
  ContainerAllocation allocation;
  for (const std::string& id : ids) {
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const PluginDevice& d) { return d.id == id; });
    if (device == devices.end()) {
      unknown.push_back(id);
    } else if (!device->healthy) {
      unhealthy.push_back(id);
    } else {
      allocation.paths.push_back(device->path);
    }
  }
  if (!unknown.empty() || !unhealthy.empty()) {
    std::vector<std::string> reasons;
    if (!unknown.empty()) reasons.push_back(fmt::format("unknown devices {}", fmt::join(unknown, ", ")));
    if (!unhealthy.empty()) reasons.push_back(fmt::format("unhealthy devices {}", fmt::join(unhealthy, ", ")));
    return tl::unexpected(fmt::format("cannot allocate {}", fmt::join(reasons, "; ")));
  }
  // front() is valid here: at least one ID was requested, and each one yielded a path or led to
  // the return above.
  allocation.environment["ZOR_DEVICE"] = allocation.paths.front();
  allocation.environment["ZOR_DEVICES"] = fmt::format("{}", fmt::join(allocation.paths, ","));
  return allocation;
}

std::vector<std::string> preferred_allocation(const std::vector<PluginDevice>& devices,
                                              const std::vector<std::string>& available,
                                              const std::vector<std::string>& must_include, std::size_t size) {
  std::vector<std::string> chosen = must_include;
  sort_in_node_order(chosen);
  std::vector<std::string> healthy;
  std::vector<std::string> others;
  for (const std::string& id : available) {
    // An ID both required and available is already chosen; without this it would be listed twice.
    if (contains(chosen, id)) continue;
    // An available ID missing from `devices` is not dropped but joins the unhealthy ones as a last
    // resort.
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const PluginDevice& d) { return d.id == id; });
    (device != devices.end() && device->healthy ? healthy : others).push_back(id);
  }
  sort_in_node_order(healthy);
  sort_in_node_order(others);
  for (const auto* pool : {&healthy, &others}) {
    for (const std::string& id : *pool) {
      // Checked before each addition, so three required IDs with a `size` of 2 all stay and
      // nothing is added. If the pools run out, the result is shorter than `size`.
      if (chosen.size() >= size) return chosen;
      chosen.push_back(id);
    }
  }
  return chosen;
}

}  // namespace zor::device_plugin
