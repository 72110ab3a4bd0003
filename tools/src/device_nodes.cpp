/*
 * Turns a glob pattern into a sorted list of inspected nodes. Both lookups copy the matched paths
 * out of glob's buffer, free it, then sort the paths and inspect them one by one; they differ in
 * whether a failed lookup is reported or becomes an empty list. The reporting one learns the
 * failing directory from glob's callback through a thread-local variable. The ordering compares
 * digit runs by value without converting them to integers.
 */
#include "device_nodes.hpp"

#include <glob.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

namespace zor::tools {

DeviceNode inspect_device_node(const std::string& path) {
  DeviceNode node;
  node.path = path;
  const std::size_t slash = path.find_last_of('/');
  node.name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat status {};
  // Whatever makes stat fail, not just a missing file, yields exists false with the other flags
  // still false. stat follows links, so a link to a device is described as that device.
  if (::stat(path.c_str(), &status) != 0) return node;
  node.exists = true;
  node.character_device = S_ISCHR(status.st_mode);
  if (node.character_device) {
    // st_rdev is the device the node stands for, while st_dev would be the file system holding the
    // node.
    node.major = major(status.st_rdev);
    node.minor = minor(status.st_rdev);
  }
  node.read_write_access = ::access(path.c_str(), R_OK | W_OK) == 0;
  return node;
}

namespace {

// The first directory glob could not read during the current list_device_nodes
// on this thread: glob's error callback takes no context of its own.
struct UnreadableDirectory {
  std::string path;
  int error = 0;
};
thread_local std::optional<UnreadableDirectory> unreadable_directory;

// Returning 0 lets glob carry on past the directory; a non-zero return makes it stop with
// GLOB_ABORTED, which list_device_nodes turns into its error text.
int stop_at_unreadable_directory(const char* path, int error) {
  // A directory that is not there, or is not a directory, simply holds no match.
  if (error == ENOENT || error == ENOTDIR) return 0;
  unreadable_directory = UnreadableDirectory{path, error};
  return 1;
}

std::vector<DeviceNode> inspect_in_node_order(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return node_order_less(a, b); });
  std::vector<DeviceNode> nodes;
  nodes.reserve(paths.size());
  for (const std::string& path : paths) nodes.push_back(inspect_device_node(path));
  return nodes;
}

}  // namespace

std::vector<DeviceNode> find_device_nodes(const std::string& pattern) {
  glob_t matches{};
  std::vector<std::string> paths;
  // With no callback and no GLOB_ERR flag, glob passes over directories it cannot read, and a
  // non-zero result leaves the list empty.
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  }
  ::globfree(&matches);
  return inspect_in_node_order(std::move(paths));
}

tl::expected<std::vector<DeviceNode>, std::string> list_device_nodes(const std::string& pattern) {
  unreadable_directory.reset();
  glob_t matches{};
  const int result = ::glob(pattern.c_str(), 0, stop_at_unreadable_directory, &matches);
  std::vector<std::string> paths;
  if (result == 0) paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  ::globfree(&matches);
  if (result == GLOB_ABORTED) {
    // The fallback covers an abort for which the callback recorded nothing: the pattern stands in
    // for the directory and EIO for the reason.
    const UnreadableDirectory failed = unreadable_directory.value_or(UnreadableDirectory{pattern, EIO});
    unreadable_directory.reset();
    return tl::unexpected(failed.path + ": " + std::generic_category().message(failed.error));
  }
  if (result == GLOB_NOSPACE) return tl::unexpected(pattern + ": out of memory while matching");
  // GLOB_NOMATCH arrives here with no paths and so becomes a successful empty list.
  return inspect_in_node_order(std::move(paths));
}

namespace {

// isdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes, hence
// the cast.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The digit run at the front of `text`, without leading zeros.
std::string_view digit_run(std::string_view text) {
  const std::size_t end = std::find_if_not(text.begin(), text.end(), is_digit) - text.begin();
  return text.substr(0, end);
}

}  // namespace

// For "zor2" and "zor10" the three equal letters are dropped, then the runs "2" and "10" differ in
// length, 1 against 2, so "zor2" comes first.
bool node_order_less(std::string_view left, std::string_view right) {
  while (!left.empty() && !right.empty()) {
    if (is_digit(left.front()) && is_digit(right.front())) {
      const std::string_view a = digit_run(left);
      const std::string_view b = digit_run(right);
      // A run of zeros makes the search return npos; clamping it to the run's size gives an empty
      // value instead of an out-of-range exception. The full run in `a` keeps its zeros for the
      // tie-break below.
      const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
      const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
      // Without leading zeros the longer number is the larger, and equal lengths compare as text,
      // so a run of any length is ordered without overflow.
      if (a_value.size() != b_value.size()) return a_value.size() < b_value.size();
      if (a_value != b_value) return a_value < b_value;
      // Equal numbers: the one written shorter first, so the order stays total.
      if (a.size() != b.size()) return a.size() < b.size();
      left.remove_prefix(a.size());
      right.remove_prefix(b.size());
      continue;
    }
    if (left.front() != right.front()) return left.front() < right.front();
    left.remove_prefix(1);
    right.remove_prefix(1);
  }
  // A text that is a prefix of the other comes first. Two equal texts give false, as std::sort
  // requires.
  return left.size() < right.size();
}

std::string pattern_directory(const std::string& pattern) {
  const std::size_t slash = pattern.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // A slash at position 0 needs its own case: "/zor*" would otherwise give an empty string, the
  // answer reserved for wildcards in the directory.
  std::string directory = slash == 0 ? "/" : pattern.substr(0, slash);
  if (directory.find_first_of("*?[") != std::string::npos) return {};
  return directory;
}

}  // namespace zor::tools
