/*
 * Compares two applications member by member rather than through build_digest, and the first
 * member that differs ends the comparison.
 */
#include "zor/package/application.hpp"

namespace zor::package {

bool operator==(const Application& a, const Application& b) {
  return a.compiler_version == b.compiler_version && a.blobs == b.blobs && a.tiles == b.tiles && a.inputs == b.inputs &&
         a.outputs == b.outputs && a.weights == b.weights && a.host_exchange == b.host_exchange &&
         a.entry_points == b.entry_points && a.device_config_writes == b.device_config_writes;
}

}  // namespace zor::package
