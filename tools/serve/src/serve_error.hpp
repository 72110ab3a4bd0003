#pragma once
// ServeError: why the server refused or failed a request. Each alternative is
// one answer class of the protocol, carrying a message that says what was
// expected and what came; the transports map the class to an HTTP status or a
// gRPC code (http_status, grpc_code) and send the message as it is.

#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "zor/base/error_shape.hpp"

namespace zor::serve {

namespace serve_error {
// The request is malformed, or its tensor does not fit the model.
struct BadRequest {
  std::string message;
};
// No such model or version.
struct NotFound {
  std::string message;
};
// The request is larger than the server takes.
struct TooLarge {
  std::string message;
};
// Not now: the queue is full, the server is not ready or shutting down.
struct Unavailable {
  std::string message;
};
// The request's deadline passed before a device took it.
struct DeadlineExceeded {
  std::string message;
};
// The device failed the call.
struct Internal {
  std::string message;
};
}  // namespace serve_error

class ServeError
    : public ErrorShape<ServeError,
                        std::variant<serve_error::BadRequest, serve_error::NotFound, serve_error::TooLarge,
                                     serve_error::Unavailable, serve_error::DeadlineExceeded, serve_error::Internal>> {
 public:
  using BadRequest = serve_error::BadRequest;
  using NotFound = serve_error::NotFound;
  using TooLarge = serve_error::TooLarge;
  using Unavailable = serve_error::Unavailable;
  using DeadlineExceeded = serve_error::DeadlineExceeded;
  using Internal = serve_error::Internal;
  using ErrorShape::ErrorShape;

  const std::string& message() const;
  std::string to_string() const { return message(); }
  // `BadRequest("...")`.
  std::string debug() const;
  // 400, 404, 413, 503, 504, 500.
  int http_status() const;
  // The gRPC status code: INVALID_ARGUMENT (3), NOT_FOUND (5), RESOURCE_EXHAUSTED
  // (8), UNAVAILABLE (14), DEADLINE_EXCEEDED (4), INTERNAL (13).
  int grpc_code() const;
};

template <typename T = void>
using Result = tl::expected<T, ServeError>;

// tl::unexpected(ServeError::Kind{message}), shorter.
template <typename Kind>
tl::unexpected<ServeError> refuse(std::string message) {
  return tl::unexpected(ServeError(Kind{std::move(message)}));
}

}  // namespace zor::serve
