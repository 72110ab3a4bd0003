/*
 * Answers the kubelet's calls from copies of the device list that a shared DeviceBoard hands out.
 * ListAndWatch keeps one stream open and sends the whole list again when the board has a newer
 * version, while the two allocation calls each take one snapshot and pass it to the plain
 * functions that choose or grant devices. `close` sets a flag and wakes the board's waiters, which
 * lets open streams return.
 */
#include "plugin_service.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "allocation.hpp"
#include "zor/log/log.hpp"

namespace zor::device_plugin {

namespace {

constexpr const char* TARGET = "zor_device_plugin";
// How often a stream with nothing to send checks whether its client went away.
constexpr std::chrono::milliseconds STREAM_CHECK{200};

// Builds the complete list, unhealthy devices included, because each message on the stream
// replaces the kubelet's earlier view instead of adding to it.
v1beta1::ListAndWatchResponse device_list(const std::vector<PluginDevice>& devices) {
  v1beta1::ListAndWatchResponse response;
  for (const PluginDevice& device : devices) {
    v1beta1::Device* entry = response.add_devices();
    entry->set_id(device.id);
    entry->set_health(std::string(device.health()));
  }
  return response;
}

std::vector<std::string> ids_of(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

// The kubelet calls GetPreferredAllocation only when it is declared available here, and skips
// PreStartContainer while that is declared not required.
v1beta1::DevicePluginOptions PluginService::options() {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(false);
  options.set_get_preferred_allocation_available(true);
  return options;
}

void PluginService::close() {
  // The flag is set before the wake, so a stream that wakes finds it set; the other way round it
  // could go back to waiting. Nothing resets it, so a closed service stays closed.
  closing_.store(true, std::memory_order_release);
  board_.wake_all();
}

grpc::Status PluginService::GetDevicePluginOptions(grpc::ServerContext*, const v1beta1::Empty*,
                                                   v1beta1::DevicePluginOptions* response) {
  *response = options();
  return grpc::Status::OK;
}

grpc::Status PluginService::ListAndWatch(grpc::ServerContext* context, const v1beta1::Empty*,
                                         grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) {
  DeviceBoard::Snapshot shown = board_.snapshot();
  // The first list goes out without waiting for a change. A failed write means the stream is
  // broken, so there is nobody left to report an error to.
  if (!writer->Write(device_list(shown.devices))) return grpc::Status::OK;
  const auto give_up = [&] { return closing_.load(std::memory_order_acquire) || context->IsCancelled(); };
  while (!give_up()) {
    // A client that goes away does not wake the board, hence the bounded wait. An empty result
    // only leads back to the loop condition.
    std::optional<DeviceBoard::Snapshot> next = board_.wait_newer(shown.version, STREAM_CHECK, give_up);
    if (!next) continue;
    // Keeping the sent version makes the next wait look for something newer than what the client
    // already has.
    shown = std::move(*next);
    if (!writer->Write(device_list(shown.devices))) break;
  }
  return grpc::Status::OK;
}

grpc::Status PluginService::GetPreferredAllocation(grpc::ServerContext*,
                                                   const v1beta1::PreferredAllocationRequest* request,
                                                   v1beta1::PreferredAllocationResponse* response) {
  const std::vector<PluginDevice> devices = board_.snapshot().devices;
  for (const v1beta1::ContainerPreferredAllocationRequest& container : request->container_requests()) {
    // The size is signed on the wire: -1 cast directly would become a huge count, so anything
    // below one counts as 0.
    const std::size_t size =
        container.allocation_size() > 0 ? static_cast<std::size_t>(container.allocation_size()) : 0;
    const std::vector<std::string> chosen = preferred_allocation(devices, ids_of(container.available_deviceids()),
                                                                 ids_of(container.must_include_deviceids()), size);
    v1beta1::ContainerPreferredAllocationResponse* answer = response->add_container_responses();
    for (const std::string& id : chosen) answer->add_deviceids(id);
  }
  return grpc::Status::OK;
}

grpc::Status PluginService::Allocate(grpc::ServerContext*, const v1beta1::AllocateRequest* request,
                                     v1beta1::AllocateResponse* response) {
  // One snapshot serves all containers of the request, so a device changing meanwhile cannot have
  // them judged by different lists.
  const std::vector<PluginDevice> devices = board_.snapshot().devices;
  for (const v1beta1::ContainerAllocateRequest& container : request->container_requests()) {
    const std::vector<std::string> requested = ids_of(container.devices_ids());
    auto allocation = allocate(devices, requested);
    if (!allocation) {
      ZOR_EVENT(log::Level::Info, TARGET, "refused an allocation",
                {"devices", fmt::format("{}", fmt::join(requested, ","))}, {"reason", allocation.error()});
      // One refused container refuses the whole request, so the answers already added for earlier
      // containers are dropped.
      response->Clear();
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, allocation.error());
    }
    v1beta1::ContainerAllocateResponse* answer = response->add_container_responses();
    for (const std::string& path : allocation->paths) {
      v1beta1::DeviceSpec* granted = answer->add_devices();
      // The node keeps its host path inside the container.
      granted->set_container_path(path);
      granted->set_host_path(path);
      granted->set_permissions("rw");
    }
    for (const auto& [name, value] : allocation->environment) (*answer->mutable_envs())[name] = value;
    ZOR_EVENT(log::Level::Info, TARGET, "allocated ZOR devices",
              {"devices", fmt::format("{}", fmt::join(allocation->paths, ","))});
  }
  return grpc::Status::OK;
}

grpc::Status PluginService::PreStartContainer(grpc::ServerContext*, const v1beta1::PreStartContainerRequest*,
                                              v1beta1::PreStartContainerResponse*) {
  return grpc::Status::OK;
}

}  // namespace zor::device_plugin
