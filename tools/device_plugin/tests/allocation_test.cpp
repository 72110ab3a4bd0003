/*
 * Checks the two allocation functions against one fixed list of four nodes, one of them unhealthy.
 * Each test walks a table of cases and labels failures with the case. Granting is strict and
 * refuses a request with any bad device, while preferring only orders the candidates and falls
 * back to bad ones when good ones run short.
 */
#include "allocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::device_plugin {
namespace {

// zor10 sorts after zor2: node order, not text order.
const std::vector<PluginDevice> DEVICES = {
    {"zor0", "/dev/zor0", true},
    {"zor1", "/dev/zor1", false},
    {"zor2", "/dev/zor2", true},
    {"zor10", "/dev/zor10", true},
};

TEST(allocate, hands_out_the_nodes_with_their_environment) {
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> paths;
    std::string zor_devices;
  };
  // Requests come back in node order with duplicates merged: zor10, zor2 gives zor2 first, and
  // zor0 twice gives one path.
  const Case cases[] = {
      {{"zor2"}, {"/dev/zor2"}, "/dev/zor2"},
      {{"zor10", "zor2"}, {"/dev/zor2", "/dev/zor10"}, "/dev/zor2,/dev/zor10"},
      {{"zor0", "zor0"}, {"/dev/zor0"}, "/dev/zor0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zor_devices);
    const auto allocation = allocate(DEVICES, c.requested);
    ASSERT_TRUE(allocation.has_value()) << allocation.error();
    EXPECT_EQ(allocation->paths, c.paths);
    // The single-device variable names the first node in node order, not the first one requested.
    EXPECT_EQ(allocation->environment.at("ZOR_DEVICE"), c.paths.front());
    EXPECT_EQ(allocation->environment.at("ZOR_DEVICES"), c.zor_devices);
    EXPECT_EQ(allocation->environment.size(), 2U);
  }
}

TEST(allocate, refuses_naming_every_unknown_and_unhealthy_device) {
  struct Case {
    std::vector<std::string> requested;
    std::string error;
  };
  // Names are listed in order, not as requested (zor7, zor3 is reported as zor3, zor7), and
  // unknown devices come before unhealthy ones.
  const Case cases[] = {
      {{"zor9"}, "cannot allocate unknown devices zor9"},
      {{"zor0", "zor7", "zor3"}, "cannot allocate unknown devices zor3, zor7"},
      {{"zor1", "zor0"}, "cannot allocate unhealthy devices zor1"},
      {{"zor1", "zor9"}, "cannot allocate unknown devices zor9; unhealthy devices zor1"},
      {{}, "no device requested"},
  };
  for (const Case& c : cases) {
    const auto allocation = allocate(DEVICES, c.requested);
    ASSERT_FALSE(allocation.has_value()) << c.error;
    EXPECT_EQ(allocation.error(), c.error);
  }
}

TEST(preferred_allocation, prefers_required_then_healthy_devices_in_node_order) {
  struct Case {
    const char* what;
    std::vector<std::string> available;
    std::vector<std::string> must_include;
    std::size_t size;
    std::vector<std::string> chosen;
  };
  // Required devices lead even against node order, so zor10 precedes zor0. They are also never
  // cut: two required with size 1 still gives both.
  const Case cases[] = {
      {"healthy first, in node order", {"zor10", "zor1", "zor2", "zor0"}, {}, 2, {"zor0", "zor2"}},
      {"must-include first", {"zor0", "zor1", "zor2", "zor10"}, {"zor10"}, 2, {"zor10", "zor0"}},
      {"unhealthy only when short", {"zor1", "zor2"}, {}, 2, {"zor2", "zor1"}},
      {"unknown only when short", {"zor7", "zor0"}, {}, 2, {"zor0", "zor7"}},
      {"no more than available", {"zor0"}, {}, 3, {"zor0"}},
      {"must-include beyond the size", {"zor0", "zor2"}, {"zor2", "zor0"}, 1, {"zor0", "zor2"}},
      {"size zero", {"zor0"}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preferred_allocation(DEVICES, c.available, c.must_include, c.size), c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace zor::device_plugin
