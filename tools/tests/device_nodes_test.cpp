/*
 * Checks how device nodes are ordered by name, how a glob pattern yields its directory, and what
 * is reported about nodes found on the file system. The ordering and pattern tests work on strings
 * alone. The other two make nodes in a scratch directory of their own, so the machine's real
 * devices play no part.
 */
#include "device_nodes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "character_devices.hpp"
#include "zor/base/testing/scratch_directory.hpp"

namespace zor::tools {
namespace {

TEST(node_order_less, compares_digit_runs_by_number) {
  // The list is ascending, so index order is the expected answer for a pair. zor2 precedes zor10
  // because 2 < 10, while plain text order would put '1' first; zor0 and zor00 are equal as
  // numbers but still have a fixed order.
  const std::vector<std::string> sorted = {"zor",  "zor0",  "zor00",  "zor1",  "zor2",
                                           "zor9", "zor10", "zor10a", "zor11", "zora"};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      // With i == j the answer must be false, as std::sort requires of a comparison.
      EXPECT_EQ(node_order_less(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
    }
  }
}

TEST(pattern_directory, is_the_fixed_part_before_the_last_slash) {
  // A wildcard before the last slash leaves no single directory, hence the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zor*", "/dev"}, {"/zor*", "/"}, {"zor*", "."}, {"/dev/*/zor*", ""}, {"/tmp/d/zor[0-3]", "/tmp/d"}};
  for (const auto& [pattern, directory] : cases) EXPECT_EQ(pattern_directory(pattern), directory) << pattern;
}

TEST(find_device_nodes, lists_matches_in_node_order_with_what_stat_says) {
  testing::ScratchDirectory scratch("zor-device-nodes");
  const std::string directory = scratch.path().string();
  // Made as 10, then 2, so the expected order is not creation order.
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(directory + "/zor10");
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(directory + "/zor2");
  std::ofstream(directory + "/zor3") << "not a device";
  std::ofstream(directory + "/other") << "not matched";

  const std::vector<DeviceNode> nodes = find_device_nodes(directory + "/zor*");
  ASSERT_EQ(nodes.size(), 3U);
  EXPECT_EQ(nodes[0].name, "zor2");
  EXPECT_EQ(nodes[0].path, directory + "/zor2");
  EXPECT_TRUE(nodes[0].usable());
  EXPECT_EQ(nodes[0].major, testing::NODE_MAJOR);
  EXPECT_EQ(nodes[0].minor, testing::NODE_MINOR);
  EXPECT_EQ(nodes[1].name, "zor3");
  EXPECT_TRUE(nodes[1].exists);
  EXPECT_FALSE(nodes[1].character_device);
  EXPECT_FALSE(nodes[1].usable());
  EXPECT_EQ(nodes[2].name, "zor10");
  EXPECT_TRUE(nodes[2].usable());

  EXPECT_TRUE(find_device_nodes(directory + "/none*").empty());
}

TEST(inspect_device_node, reports_a_missing_node_and_a_node_without_access) {
  testing::ScratchDirectory scratch("zor-device-nodes");
  const DeviceNode missing = inspect_device_node((scratch / "zor0").string());
  EXPECT_EQ(missing.name, "zor0");
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.usable());

  const std::string path = (scratch / "zor1").string();
  ZOR_MAKE_CHARACTER_DEVICE_OR_SKIP(path);
  // Mode 0 removes the permissions but not the node's type, so character_device stays true.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const DeviceNode locked = inspect_device_node(path);
  EXPECT_TRUE(locked.character_device);
  // The superuser may open anything: only another user sees the node refused.
  if (::geteuid() != 0) {
    EXPECT_FALSE(locked.usable());
  }
}

}  // namespace
}  // namespace zor::tools
