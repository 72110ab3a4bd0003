#pragma once
// Test helper: the kubelet's side of the device plugin API, as the plugin sees
// it. A Registration server on a socket of a test's own that keeps every
// request, and waits for them with a deadline.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api.grpc.pb.h"

namespace zor::device_plugin::testing {

class FakeKubelet final : public v1beta1::Registration::Service {
 public:
  explicit FakeKubelet(std::string socket) : socket_(std::move(socket)) {}
  ~FakeKubelet() override { stop(); }

  // Serves on the socket (made anew: the kubelet's restart).
  void start() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Stops serving and removes the socket.
  void stop() {
    if (!server_) return;
    server_->Shutdown();
    server_.reset();
    std::remove(socket_.c_str());
  }

  grpc::Status Register(grpc::ServerContext*, const v1beta1::RegisterRequest* request, v1beta1::Empty*) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    arrived_.notify_all();
    return grpc::Status::OK;
  }

  // Every request so far once there are at least `count`, or those there are at the deadline.
  std::vector<v1beta1::RegisterRequest> wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  std::string socket_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<v1beta1::RegisterRequest> requests_;
};

}  // namespace zor::device_plugin::testing
