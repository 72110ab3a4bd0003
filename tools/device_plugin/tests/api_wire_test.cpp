// The kubelet decodes what the plugin sends by field number and wire type only:
// a field numbered or typed differently from the published API is silently
// lost. Each message is encoded here and compared with bytes computed by hand
// from the published numbers and types.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api.pb.h"

namespace {

// Wire types.
constexpr std::uint8_t VARINT = 0;
constexpr std::uint8_t LENGTH_DELIMITED = 2;

// A tag is the field number shifted over three bits of wire type, so field 1 with type 2 gives
// 0x0a. One byte is enough only up to field 15; field 16 would already need two.
std::string tag(int field, std::uint8_t wire_type) {
  return std::string(1, static_cast<char>((field << 3) | wire_type));
}

// Seven bits go in each byte, lowest first, with the top bit set while more follow: 300 would
// become 0xac 0x02. The loop tests at its end so that zero still gives one byte.
std::string varint(int field, std::uint64_t value) {
  std::string bytes = tag(field, VARINT);
  do {
    const auto low = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    bytes.push_back(static_cast<char>(value != 0 ? (low | 0x80) : low));
  } while (value != 0);
  return bytes;
}

// A string, bytes or embedded message field (all payloads here are shorter than 128 bytes).
std::string delimited(int field, const std::string& payload) {
  // The length is written as a single byte, which is a valid varint only below 128.
  return tag(field, LENGTH_DELIMITED) + static_cast<char>(payload.size()) + payload;
}

std::string encoded(const google::protobuf::Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

TEST(device_plugin_api_wire, registration_request_matches_literal_bytes) {
  v1beta1::RegisterRequest request;
  request.set_version("v1beta1");
  request.set_endpoint("z.sock");
  request.set_resource_name("a/b");
  request.mutable_options()->set_pre_start_required(true);
  request.mutable_options()->set_get_preferred_allocation_available(true);
  // The tags 0x0a, 0x12, 0x1a and 0x22 are fields 1 to 4, each length-delimited; the last wraps
  // the options' four bytes. The total is 9 + 8 + 5 + 6 = 28. The literal is split before "a/b"
  // because a hex escape would otherwise take the letter a as another digit.
  const std::string expected(
      "\x0a\x07v1beta1"
      "\x12\x06z.sock"
      "\x1a\x03"
      "a/b"
      "\x22\x04\x08\x01\x10\x01",
      28);
  EXPECT_EQ(encoded(request), expected);
}

// Every value set here differs from its default, since proto3 leaves a default scalar out of the
// encoding and its field number would go unchecked.
TEST(device_plugin_api_wire, every_message_uses_the_published_field_numbers) {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(true);
  options.set_get_preferred_allocation_available(true);
  EXPECT_EQ(encoded(options), varint(1, 1) + varint(2, 1));

  EXPECT_EQ(encoded(v1beta1::Empty{}), "");
  EXPECT_EQ(encoded(v1beta1::PreStartContainerResponse{}), "");

  // int64, not sint64: -1 takes ten bytes.
  v1beta1::NUMANode numa;
  numa.set_id(-1);
  // As int64, -1 is 64 one bits: nine bytes of 0xff and a last 0x01. As sint64 it would be the
  // single byte 0x01.
  EXPECT_EQ(encoded(numa), varint(1, ~std::uint64_t{0}));

  v1beta1::ListAndWatchResponse list;
  v1beta1::Device* device = list.add_devices();
  device->set_id("zor0");
  device->set_health("Healthy");
  device->mutable_topology()->add_nodes()->set_id(1);
  // Built from the inside out: the node's id is 08 01, and wrapping it as the topology's field 1
  // gives 0a 02 08 01, which then becomes the device's field 3.
  const std::string topology = delimited(1, varint(1, 1));
  EXPECT_EQ(encoded(list), delimited(1, delimited(1, "zor0") + delimited(2, "Healthy") + delimited(3, topology)));

  v1beta1::PreStartContainerRequest pre_start;
  pre_start.add_devices_ids("zor0");
  pre_start.add_devices_ids("zor1");
  // Repeated strings are not packed, so each element carries its own tag and length.
  EXPECT_EQ(encoded(pre_start), delimited(1, "zor0") + delimited(1, "zor1"));

  v1beta1::PreferredAllocationRequest preferred_request;
  v1beta1::ContainerPreferredAllocationRequest* wanted = preferred_request.add_container_requests();
  wanted->add_available_deviceids("zor0");
  wanted->add_available_deviceids("zor1");
  // The required id repeats one of the available ids, so only the field number tells the two lists
  // apart.
  wanted->add_must_include_deviceids("zor1");
  wanted->set_allocation_size(2);
  EXPECT_EQ(encoded(preferred_request),
            delimited(1, delimited(1, "zor0") + delimited(1, "zor1") + delimited(2, "zor1") + varint(3, 2)));

  v1beta1::PreferredAllocationResponse preferred_response;
  preferred_response.add_container_responses()->add_deviceids("zor1");
  EXPECT_EQ(encoded(preferred_response), delimited(1, delimited(1, "zor1")));

  v1beta1::AllocateRequest allocate_request;
  allocate_request.add_container_requests()->add_devices_ids("zor0");
  EXPECT_EQ(encoded(allocate_request), delimited(1, delimited(1, "zor0")));

  v1beta1::AllocateResponse allocate_response;
  // Each map below gets a single entry, because protobuf does not promise an order for several and
  // the bytes could then vary.
  v1beta1::ContainerAllocateResponse* container = allocate_response.add_container_responses();
  (*container->mutable_envs())["ZOR_DEVICE"] = "/dev/zor0";
  v1beta1::Mount* mount = container->add_mounts();
  mount->set_container_path("/c");
  mount->set_host_path("/h");
  mount->set_read_only(true);
  v1beta1::DeviceSpec* device_node = container->add_devices();
  // The two paths differ on purpose of the check: with equal ones, swapped field numbers would
  // encode to the same bytes.
  device_node->set_container_path("/dev/zor0");
  device_node->set_host_path("/dev/zor1");
  device_node->set_permissions("rw");
  (*container->mutable_annotations())["a"] = "b";
  container->add_cdi_devices()->set_name("zor.example.com/zor=zor0");
  // A map entry is a message with the key as field 1 and the value as field 2.
  const std::string expected_container =
      delimited(1, delimited(1, "ZOR_DEVICE") + delimited(2, "/dev/zor0")) +
      delimited(2, delimited(1, "/c") + delimited(2, "/h") + varint(3, 1)) +
      delimited(3, delimited(1, "/dev/zor0") + delimited(2, "/dev/zor1") + delimited(3, "rw")) +
      delimited(4, delimited(1, "a") + delimited(2, "b")) + delimited(5, delimited(1, "zor.example.com/zor=zor0"));
  // The container's encoding comes to 101 bytes, within the one-byte length that `delimited`
  // writes; longer sample values could pass that limit.
  EXPECT_EQ(encoded(allocate_response), delimited(1, expected_container));
}

}  // namespace
