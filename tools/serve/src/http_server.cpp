#include "http_server.hpp"

#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zor::serve {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long a connection may wait for its next request's header.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
// The time every body gets, besides what its length needs at the least rate.
constexpr auto BODY_ALLOWANCE = std::chrono::seconds(5);
constexpr std::uint32_t HEADER_LIMIT = 64 << 10;
// How long a connection closed after an answer drops what its client still sends.
constexpr auto LINGER_TIME = std::chrono::seconds(2);

}  // namespace

class HttpServer::Impl {
 public:
  Impl(HttpRouter& router, const HttpServerOptions& options) : router(router), options(options) {}

  void accept();

  HttpRouter& router;
  const HttpServerOptions options;
  // Before the context: the connections its handlers hold count themselves out as they go.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> unanswered{0};  // requests read whose answer is not written yet
  net::io_context io;
  // On a strand of its own: accepting and closing never run at once.
  tcp::acceptor acceptor{net::make_strand(io)};
  std::vector<std::thread> threads;
};

namespace {

// One client's connection: its requests one at a time, each read whole,
// handed to the router, and answered on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {
    server_.connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { server_.connections.fetch_sub(1, std::memory_order_relaxed); }

  void start() { read_header(); }

  // Answers at once and closes: the server has no room for the connection.
  void refuse(std::size_t cap) {
    keep_alive_ = false;
    server_.unanswered.fetch_add(1, std::memory_order_acq_rel);
    write(HttpRouter::error(
        ServeError::Unavailable{fmt::format("too many connections: the server takes {} at once", cap)}));
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    // The header's Content-Length is checked here, to answer it; the limit
    // holds for the body itself from the header on (a chunked one too). Not
    // boost::none: this Beast compares a length with it as with 0.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(IDLE_TIMEOUT);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_header(error); });
  }

  void on_header(beast::error_code error) {
    if (error == http::error::header_limit)
      return answer_and_close(ServeError::TooLarge{fmt::format("the request's header is over {} bytes", HEADER_LIMIT)});
    if (error) return close();
    const auto length = parser_->content_length();
    if (length && *length > server_.options.max_request_bytes) {
      return answer_and_close(ServeError::TooLarge{fmt::format("the request's body is {} bytes, over the limit of {}",
                                                               *length, server_.options.max_request_bytes)});
    }
    parser_->body_limit(server_.options.max_request_bytes);
    // At the least rate, a body of `length` bytes takes this long at most.
    const auto allowed =
        BODY_ALLOWANCE + std::chrono::seconds(length.value_or(server_.options.max_request_bytes) /
                                              std::max<std::uint64_t>(1, server_.options.min_client_rate));
    stream_.expires_after(allowed);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto going_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *going_on,
                        [self = shared_from_this(), going_on](beast::error_code error, std::size_t) {
                          if (error) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_body(error); });
  }

  void on_body(beast::error_code error) {
    if (error == http::error::body_limit) {
      return answer_and_close(ServeError::TooLarge{
          fmt::format("the request's body is over the limit of {} bytes", server_.options.max_request_bytes)});
    }
    // A client that stopped sending, or sent too slowly, is gone without an answer.
    if (error) return close();
    stream_.expires_never();
    request_ = parser_->release();
    keep_alive_ = request_.keep_alive();
    std::optional<std::string_view> header_length;
    if (const auto found = request_.find("Inference-Header-Content-Length"); found != request_.end()) {
      header_length = std::string_view(found->value().data(), found->value().size());
    }
    server_.unanswered.fetch_add(1, std::memory_order_acq_rel);
    const std::string_view method(request_.method_string().data(), request_.method_string().size());
    const std::string_view target(request_.target().data(), request_.target().size());
    waiting_ = server_.router.handle(
        {method, target, header_length, std::move(request_.body())}, [self = shared_from_this()](HttpAnswer answer) {
          net::post(self->stream_.get_executor(),
                    [self, answer = std::move(answer)]() mutable { self->answer(std::move(answer)); });
        });
    if (waiting_) watch();
  }

  // While its request waits in the queue, a client that closes its connection
  // takes the request back. What the client sends meanwhile (its next
  // request) stays in the buffer for the next read.
  void watch() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code error, std::size_t read) {
                              self->buffer_.commit(read);
                              self->watching_ = false;
                              if (self->deferred_) {
                                // The answer came, and stopped the watch to be written.
                                auto answer = std::move(*self->deferred_);
                                self->deferred_.reset();
                                return self->write(std::move(answer));
                              }
                              if (!error)
                                return;  // the client sent more: its request is read once this one is answered
                              self->client_gone_ = true;
                              if (self->waiting_ && self->server_.router.cancel(*self->waiting_)) {
                                // Taken back: no answer will come.
                                self->server_.unanswered.fetch_sub(1, std::memory_order_acq_rel);
                                self->close();
                              }
                            });
  }

  void answer(HttpAnswer answer) {
    waiting_.reset();
    if (client_gone_) {
      server_.unanswered.fetch_sub(1, std::memory_order_acq_rel);
      return close();
    }
    if (watching_) {
      deferred_ = std::move(answer);
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    write(std::move(answer));
  }

  void answer_and_close(const ServeError& error) {
    keep_alive_ = false;
    server_.unanswered.fetch_add(1, std::memory_order_acq_rel);
    write(HttpRouter::error(error));
  }

  void write(HttpAnswer answer) {
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
    response->set(http::field::server, "zor");
    if (answer.json) response->set(http::field::content_type, "application/json");
    if (answer.header_length) response->set("Inference-Header-Content-Length", std::to_string(*answer.header_length));
    if (answer.retry_after) response->set(http::field::retry_after, "1");
    response->keep_alive(keep_alive_);
    response->body() = std::move(answer.body);
    response->prepare_payload();
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
      self->server_.unanswered.fetch_sub(1, std::memory_order_acq_rel);
      if (error) return self->close();
      if (!self->keep_alive_) return self->linger();
      self->read_header();
    });
  }

  // Closes for sending, then reads and drops what the client still sends for
  // a while: closing with its body unread would reset the connection, and the
  // client could lose the answer it was sent.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(LINGER_TIME);
    drop_input();
  }
  void drop_input() {
    stream_.async_read_some(net::buffer(dropped_), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->close();
      self->drop_input();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::vector_body<std::uint8_t>>> parser_;
  http::request<http::vector_body<std::uint8_t>> request_;
  bool keep_alive_ = true;
  std::optional<Ticket> waiting_;       // the request waits in the queue
  bool watching_ = false;               // a read watches for the client leaving
  bool client_gone_ = false;            // the client closed while its request waited
  std::optional<HttpAnswer> deferred_;  // an answer held until the watch has stopped
  std::array<char, 16 << 10> dropped_{};
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!error) {
      auto connection = std::make_shared<Connection>(std::move(socket), *this);
      // Counted with itself: more than the cap open means this one is refused.
      if (connections.load(std::memory_order_relaxed) > options.max_connections) {
        connection->refuse(options.max_connections);
      } else {
        connection->start();
      }
    }
    accept();
  });
}

tl::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(HttpRouter& router,
                                                                        const HttpServerOptions& options) {
  auto impl = std::make_unique<Impl>(router, options);
  beast::error_code error;
  const auto address = net::ip::make_address(options.host, error);
  if (error) return tl::unexpected(fmt::format("--host {}: not an IP address: {}", options.host, error.message()));
  const tcp::endpoint endpoint(address, options.port);
  auto failed = [&](const char* step) {
    return tl::unexpected(
        fmt::format("cannot {} HTTP on {}:{}: {}", step, options.host, options.port, error.message()));
  };
  if (impl->acceptor.open(endpoint.protocol(), error); error) return failed("open a socket for");
  if (impl->acceptor.set_option(net::socket_base::reuse_address(true), error); error) return failed("set up");
  if (impl->acceptor.bind(endpoint, error); error) return failed("listen for");
  if (impl->acceptor.listen(net::socket_base::max_listen_connections, error); error) return failed("listen for");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(std::chrono::steady_clock::now()); }

std::string HttpServer::address() const {
  const auto endpoint = impl_->acceptor.local_endpoint();
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void HttpServer::start() {
  impl_->accept();
  for (std::size_t thread = 0; thread < std::max<std::size_t>(1, impl_->options.threads); ++thread) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

void HttpServer::stop_listening() {
  net::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

void HttpServer::stop(std::chrono::steady_clock::time_point until) {
  if (impl_->threads.empty()) return;
  stop_listening();
  while (impl_->unanswered.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->io.stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

}  // namespace zor::serve
