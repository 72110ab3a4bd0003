/*
 * Checks how a device list is built from the previous list and a fresh scan, and how two lists are
 * compared into changes. advertised_devices takes the earlier list first, so a test can feed one
 * result into the next scan; device_changes takes the older list first. The nodes are filled in by
 * hand, so no real device is needed.
 */
#include "device_inventory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zor::device_plugin {
namespace {

tools::DeviceNode character_node(const std::string& name, bool access = true) {
  tools::DeviceNode node;
  node.path = "/dev/" + name;
  node.name = name;
  node.exists = true;
  node.character_device = true;
  node.read_write_access = access;
  return node;
}

tools::DeviceNode regular_file(const std::string& name) {
  tools::DeviceNode node = character_node(name);
  node.character_device = false;
  return node;
}

// Health needs both a character device and read-write access: zor1 lacks the access, zor2 is no
// character device, and both stay listed as unhealthy.
TEST(advertised_devices, health_follows_the_node) {
  const std::vector<PluginDevice> devices =
      advertised_devices({}, {character_node("zor0"), character_node("zor1", false), regular_file("zor2")});
  const std::vector<PluginDevice> expected = {
      {"zor0", "/dev/zor0", true}, {"zor1", "/dev/zor1", false}, {"zor2", "/dev/zor2", false}};
  EXPECT_EQ(devices, expected);
}

TEST(advertised_devices, a_vanished_node_stays_unhealthy_until_it_returns) {
  const std::vector<PluginDevice> first = advertised_devices({}, {character_node("zor0"), character_node("zor10")});
  const std::vector<PluginDevice> gone = advertised_devices(first, {character_node("zor10"), character_node("zor2")});
  // zor0 is missing from the second scan but kept as unhealthy; zor2 sorts before zor10, by number
  // and not by text.
  const std::vector<PluginDevice> expected_gone = {
      {"zor0", "/dev/zor0", false}, {"zor2", "/dev/zor2", true}, {"zor10", "/dev/zor10", true}};
  EXPECT_EQ(gone, expected_gone);
  const std::vector<PluginDevice> back = advertised_devices(gone, {character_node("zor0")});
  EXPECT_TRUE(back.front().healthy);
  // This scan holds zor0 alone, so a size of three means that zor2 and zor10 were kept as well.
  EXPECT_EQ(back.size(), 3U);
}

TEST(advertised_devices, the_first_of_two_nodes_with_one_name_wins) {
  tools::DeviceNode other = character_node("zor0", false);
  other.path = "/other/zor0";
  const std::vector<PluginDevice> expected = {{"zor0", "/dev/zor0", true}};
  EXPECT_EQ(advertised_devices({}, {character_node("zor0"), other}), expected);
}

TEST(device_changes, names_new_devices_and_changes_of_health_only) {
  const std::vector<PluginDevice> before = {{"zor0", "/dev/zor0", true}, {"zor1", "/dev/zor1", true}};
  const std::vector<PluginDevice> after = {
      {"zor0", "/dev/zor0", true}, {"zor1", "/dev/zor1", false}, {"zor2", "/dev/zor2", true}};
  // The string is the health before the change, empty for a device not listed before; zor0 is
  // equal in both lists and left out.
  const std::vector<DeviceChange> expected = {{{"zor1", "/dev/zor1", false}, "Healthy"},
                                              {{"zor2", "/dev/zor2", true}, ""}};
  EXPECT_EQ(device_changes(before, after), expected);
  EXPECT_TRUE(device_changes(after, after).empty());
}

}  // namespace
}  // namespace zor::device_plugin
