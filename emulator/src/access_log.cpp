/*
 * Turns recorded device accesses into short text lines, one for each access whose kind is asked
 * for, in the order of the log.
 */
#include "zor/emulator/access_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zor/emulator/device_map.hpp"

namespace zor::emulator {

namespace {
bool takes_pointer(unsigned long request) {
  return request == requests::ATTACH_BUFFER || request == requests::MAILBOX || request == requests::SET_SECONDARY_ID;
}
}  // namespace

std::string Access::describe() const {
  switch (kind) {
    case Kind::Open: return "open";
    case Kind::Close: return "close";
    case Kind::Mmap: return "mmap";
    case Kind::Munmap: return "munmap";
    case Kind::Ioctl:
      // A pointer can differ from run to run, so ptr stands in its place and the lines stay
      // comparable.
      return takes_pointer(request) ? fmt::format("ioctl {:#x} ptr", request)
                                    : fmt::format("ioctl {:#x} {:#x}", request, argument);
    case Kind::Load: return fmt::format("load {:#x} {:#x}", offset, value);
    case Kind::Store: return fmt::format("store {:#x} {:#x}", offset, value);
  }
  // Reached only when kind holds none of the values above.
  return "?";
}

std::vector<std::string> describe(const AccessLog& log, std::vector<Access::Kind> kinds) {
  std::vector<std::string> lines;
  for (const Access& access : log) {
    // An empty list of kinds selects every access.
    if (kinds.empty() || std::find(kinds.begin(), kinds.end(), access.kind) != kinds.end()) {
      lines.push_back(access.describe());
    }
  }
  return lines;
}

}  // namespace zor::emulator
