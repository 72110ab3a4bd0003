/*
 * Merges a fresh scan with the previously advertised list and reports the differences between two
 * such lists. Devices are matched by ID alone; path and health are what may change.
 */
#include "device_inventory.hpp"

#include <algorithm>

namespace zor::device_plugin {

namespace {

// The pointer refers into `devices` and is invalid once that vector grows.
const PluginDevice* find_device(const std::vector<PluginDevice>& devices, std::string_view id) {
  const auto found = std::find_if(devices.begin(), devices.end(), [&](const PluginDevice& d) { return d.id == id; });
  return found == devices.end() ? nullptr : &*found;
}

}  // namespace

std::vector<PluginDevice> advertised_devices(const std::vector<PluginDevice>& previous,
                                             const std::vector<tools::DeviceNode>& found) {
  std::vector<PluginDevice> devices;
  for (const tools::DeviceNode& node : found) {
    if (find_device(devices, node.name) != nullptr) continue;
    devices.push_back(PluginDevice{node.name, node.path, node.usable()});
  }
  // The result serves as `previous` for the next scan, so a vanished device stays listed as
  // unhealthy until its node returns.
  for (const PluginDevice& before : previous) {
    if (find_device(devices, before.id) == nullptr) devices.push_back(PluginDevice{before.id, before.path, false});
  }
  std::sort(devices.begin(), devices.end(),
            [](const PluginDevice& a, const PluginDevice& b) { return tools::node_order_less(a.id, b.id); });
  return devices;
}

std::vector<DeviceChange> device_changes(const std::vector<PluginDevice>& before,
                                         const std::vector<PluginDevice>& after) {
  std::vector<DeviceChange> changes;
  // Walks only `after`, so an ID missing from it is not reported; advertised_devices() carries
  // every earlier ID over.
  for (const PluginDevice& device : after) {
    const PluginDevice* earlier = find_device(before, device.id);
    if (earlier == nullptr) {
      changes.push_back(DeviceChange{device, ""});
    } else if (earlier->healthy != device.healthy || earlier->path != device.path) {
      // A device whose path alone changed is reported too, with `was` equal to its present health.
      changes.push_back(DeviceChange{device, std::string(earlier->health())});
    }
  }
  return changes;
}

}  // namespace zor::device_plugin
