#pragma once
// The devices the plugin advertises, as plain values: made from a scan of the
// host's nodes and from what was advertised before, so that a device whose node
// vanished is reported unhealthy instead of silently dropped (the kubelet then
// stops handing it out and still accounts for pods holding it).

#include <string>
#include <string_view>
#include <vector>

#include "device_nodes.hpp"

namespace zor::device_plugin {

inline constexpr std::string_view HEALTHY = "Healthy";
inline constexpr std::string_view UNHEALTHY = "Unhealthy";

// One advertised device: its ID (the node's name, e.g. "zor0"), the node's path and health.
struct PluginDevice {
  std::string id;
  std::string path;
  bool healthy = false;

  std::string_view health() const { return healthy ? HEALTHY : UNHEALTHY; }
  friend bool operator==(const PluginDevice&, const PluginDevice&) = default;
};

// The list to advertise after a scan found `found`: every node found (healthy
// when usable; the first of several with the same name), and every device of
// `previous` not found again, unhealthy. In node order of the IDs.
std::vector<PluginDevice> advertised_devices(const std::vector<PluginDevice>& previous,
                                             const std::vector<tools::DeviceNode>& found);

// A device that appeared or changed health between two lists; `was` is empty for a new one.
struct DeviceChange {
  PluginDevice device;
  std::string was;
  friend bool operator==(const DeviceChange&, const DeviceChange&) = default;
};

// What changed from `before` to `after`, in the order of `after`.
std::vector<DeviceChange> device_changes(const std::vector<PluginDevice>& before,
                                         const std::vector<PluginDevice>& after);

}  // namespace zor::device_plugin
