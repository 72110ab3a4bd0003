#pragma once
// The plugin's answers about which devices a container gets, as plain values:
// what to hand a container for the IDs the kubelet chose, and which IDs the
// plugin would rather it chose.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "device_inventory.hpp"

namespace zor::device_plugin {

// One container's devices: the nodes to make available (host path = container
// path, permissions "rw") and the environment naming them as `zor run` reads it:
// ZOR_DEVICE (the first) and ZOR_DEVICES (all, comma-separated).
struct ContainerAllocation {
  std::vector<std::string> paths;
  std::map<std::string, std::string> environment;
  friend bool operator==(const ContainerAllocation&, const ContainerAllocation&) = default;
};

// The allocation of `requested` IDs out of `devices`, in node order and each
// once; refused with a text naming every unknown and every unhealthy ID, or
// when nothing is requested.
tl::expected<ContainerAllocation, std::string> allocate(const std::vector<PluginDevice>& devices,
                                                        const std::vector<std::string>& requested);

// `size` IDs chosen from `available`: every ID of `must_include` first, then
// healthy devices in node order, then, only if still short, the other available
// IDs in node order. Never more than `size` unless `must_include` is longer.
std::vector<std::string> preferred_allocation(const std::vector<PluginDevice>& devices,
                                              const std::vector<std::string>& available,
                                              const std::vector<std::string>& must_include, std::size_t size);

}  // namespace zor::device_plugin
