#pragma once
// The DevicePlugin service the kubelet calls on the plugin's socket: answers
// from the DeviceBoard and the plain allocation functions, logging each
// allocation. One instance per server; `close` ends its ListAndWatch streams so
// that the server can shut down.

#include <atomic>

#include "api.grpc.pb.h"
#include "device_board.hpp"

namespace zor::device_plugin {

class PluginService final : public v1beta1::DevicePlugin::Service {
 public:
  explicit PluginService(DeviceBoard& board) : board_(board) {}

  // What the plugin implements, as registered and as GetDevicePluginOptions says.
  static v1beta1::DevicePluginOptions options();

  // Ends every ListAndWatch stream at its next wake.
  void close();

  grpc::Status GetDevicePluginOptions(grpc::ServerContext* context, const v1beta1::Empty* request,
                                      v1beta1::DevicePluginOptions* response) override;
  grpc::Status ListAndWatch(grpc::ServerContext* context, const v1beta1::Empty* request,
                            grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) override;
  grpc::Status GetPreferredAllocation(grpc::ServerContext* context, const v1beta1::PreferredAllocationRequest* request,
                                      v1beta1::PreferredAllocationResponse* response) override;
  grpc::Status Allocate(grpc::ServerContext* context, const v1beta1::AllocateRequest* request,
                        v1beta1::AllocateResponse* response) override;
  grpc::Status PreStartContainer(grpc::ServerContext* context, const v1beta1::PreStartContainerRequest* request,
                                 v1beta1::PreStartContainerResponse* response) override;

 private:
  DeviceBoard& board_;
  std::atomic<bool> closing_{false};
};

}  // namespace zor::device_plugin
