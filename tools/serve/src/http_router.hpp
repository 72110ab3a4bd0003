#pragma once
// HttpRouter: the protocol's HTTP endpoints over the models and the
// dispatcher, free of any connection: a request (already read whole) goes in,
// its answer comes out through a callback, at once or, for an inference, when
// a device has answered it or it was refused.
//
//   GET  /v2/health/live, /v2/health/ready       200 or 400, empty
//   GET  /v2                                     the server's metadata
//   GET  /v2/models/M[/versions/V]               the model's metadata
//   GET  /v2/models/M[/versions/V]/ready         200 or 400, empty
//   POST /v2/models/M[/versions/V]/infer         the inference

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"
#include "model_table.hpp"

namespace zor::serve {

struct HttpRequest {
  std::string_view method;
  std::string_view target;                        // path and query
  std::optional<std::string_view> header_length;  // Inference-Header-Content-Length
  std::vector<std::uint8_t> body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;  // JSON, followed by raw output bytes when header_length is set; empty for health
  std::optional<std::size_t> header_length;  // sent as Inference-Header-Content-Length
  bool retry_after = false;                  // a 503: the client may try again soon
  bool json = true;                          // Content-Type application/json
};

using Answer = std::function<void(HttpAnswer)>;

class HttpRouter {
 public:
  // `models` and `dispatcher` must outlive the router; `version` is the server's.
  HttpRouter(const ModelTable& models, Dispatcher& dispatcher, std::string version);

  // Answers `request` through `answer`, exactly once, perhaps on a device's
  // worker thread. For an inference that waits in the queue, the ticket to
  // take it back with when its client goes away (after which `answer` is
  // never called).
  std::optional<Ticket> handle(HttpRequest request, Answer answer);

  // Takes back an inference whose client went away while it waited: true if
  // it still waited, and then its answer never comes.
  bool cancel(Ticket ticket) { return dispatcher_.cancel(ticket); }

  // The answer to a request that cannot be taken, in the protocol's form.
  static HttpAnswer error(const ServeError& error);

 private:
  std::optional<Ticket> infer(const Model& model, HttpRequest request, Answer answer);
  HttpAnswer model_metadata(const Model& model) const;
  HttpAnswer server_metadata() const;

  const ModelTable& models_;
  Dispatcher& dispatcher_;
  std::string version_;
};

}  // namespace zor::serve
