#pragma once
// HttpServer: HTTP/1.1 connections for an HttpRouter, asynchronous on a few
// threads, so that a slow or idle client holds no thread. A request is read
// whole (its header first: a body over the limit is refused with 413 before
// it is read, after a 100 Continue when the client asks for one) within a time
// that grows with its length at the least client rate, else its connection is
// closed; beyond the connection cap a new connection gets a 503 and is closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "http_router.hpp"

namespace zor::serve {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;  // 0: any free port
  std::uint64_t max_request_bytes = 64 << 20;
  std::size_t max_connections = 1024;
  std::uint64_t min_client_rate = 64 << 10;  // bytes a second a client must send a body at, at the least
  std::size_t threads = 2;
};

class HttpServer {
 public:
  // Listens on the host and port; the error says which address could not be bound.
  [[nodiscard]] static tl::expected<std::unique_ptr<HttpServer>, std::string> bind(HttpRouter& router,
                                                                                   const HttpServerOptions& options);
  ~HttpServer();

  // "127.0.0.1:8000", the address bound.
  std::string address() const;
  // Starts taking connections on the server's threads.
  void start();
  // Takes no new connection.
  void stop_listening();
  // Waits until every request read has its answer written, or `until`; then
  // closes every connection and joins the threads.
  void stop(std::chrono::steady_clock::time_point until);

  class Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zor::serve
