#pragma once
// The ZOR device nodes of this host, found by a glob pattern and inspected with
// stat and access only: opening a node initialises its device, which would
// disturb an application running on it, so nothing here ever opens one.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zor::tools {

// What the file system says of one node, at the moment it was inspected.
struct DeviceNode {
  std::string path;                // as matched, e.g. "/dev/zor0"
  std::string name;                // its last component, e.g. "zor0"
  bool exists = false;             // stat succeeded
  bool character_device = false;   // S_ISCHR
  bool read_write_access = false;  // access(R_OK | W_OK) for this process
  unsigned int major = 0;          // of the device number, for a character device
  unsigned int minor = 0;

  // A node a program of this user can drive: a character device it may open for reading and writing.
  bool usable() const { return exists && character_device && read_write_access; }
  friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

// The node at `path` as it is now (`exists` false when there is none).
DeviceNode inspect_device_node(const std::string& path);

// Every path matching `pattern` (glob(3) syntax, e.g. "/dev/zor*"), inspected,
// in node order (see `node_order_less`). No match is an empty list.
std::vector<DeviceNode> find_device_nodes(const std::string& pattern);

// The same for a listing that must tell "nothing matches" from "could not
// look": a directory of the pattern that exists but cannot be read (or a glob
// that runs out of memory) is an error, "DIRECTORY: reason". A directory that
// does not exist holds no match.
tl::expected<std::vector<DeviceNode>, std::string> list_device_nodes(const std::string& pattern);

// Node order: texts compare as runs of digits and non-digits, a digit run by its
// number, so "zor2" comes before "zor10".
bool node_order_less(std::string_view left, std::string_view right);

// The directory a pattern's matches lie in ("/dev" for "/dev/zor*"), or empty
// when that part of the pattern itself holds wildcards.
std::string pattern_directory(const std::string& pattern);

}  // namespace zor::tools
