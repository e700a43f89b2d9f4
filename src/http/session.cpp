// One connection's session: reading requests, running the handler inline and writing its answer
// (whole or streamed), keep-alive, the body budget, and the hand-over to a WebSocket session.
#include "http/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <poll.h>

#include <fmt/format.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/blocking.h"
#include "base/host_port.h"
#include "base/text.h"
#include "http/middleware.h"
#include "http/websocket_session.h"
#include "logger/logger.h"

namespace qpm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

Response PlainResponse(int status, const char* text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = text;
  return r;
}

// Writes all of `data` to a socket that no asynchronous operation uses at the moment, waiting
// for the client to take it for at most `timeout`.
Status WriteAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return UnavailableError("write: " + ErrnoText(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return UnavailableError("write: client too slow");
    base::BlockingScope blocking;  // a slow client holds its own thread only
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return UnavailableError("write: " + ErrnoText(errno));
  }
  return Status::Ok();
}

class Session : public Connection, public LiveConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {
    server_.connections.fetch_add(1);
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);  // streamed chunks go out at once
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ip_ = endpoint.address().to_string();
  }
  ~Session() override {
    if (reserved_) server_.ReleaseBody(reserved_);
    server_.Unregister(this);
    server_.connections.fetch_sub(1);
  }

  void Start() {
    if (!server_.Register(this, weak_from_this())) {
      asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
      return;
    }
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

  void CloseForStop() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kReading) self->Close();
    });
  }
  void CloseNow() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Connection, for the handler running on this session's thread.
  Status BeginStream(const Response& head) override;
  Status WriteChunk(std::string_view data) override;
  Status EndStream() override;
  void AbortStream() override { stream_failed_ = true; }
  void Upgrade(WebSocketOptions options, WebSocketOpenHandler on_open) override {
    upgrade_.emplace(std::move(options), std::move(on_open));
  }

 private:
  enum class State { kReading, kHandling, kWriting, kClosed };

  void Read() {
    state_ = State::kReading;
    stream_begun_ = chunked_ = stream_failed_ = head_ = false;
    body_length_.reset();
    body_sent_ = 0;
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(server_.options.header_limit);
    stream_.expires_after(server_.options.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  // Reads the body only once the body budget has room for it: a flood of large uploads is
  // refused rather than held in memory.
  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return Handle();
    auto length = parser_->content_length();
    uint64_t want = length ? *length : server_.options.body_limit;
    if (!server_.ReserveBody(want)) {
      return Send(PlainResponse(503, "service busy"), false, parser_->get().version());
    }
    reserved_ = want;
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    Handle();
  }

  void OnReadError(beast::error_code ec) {
    unsigned version = 11;
    if (ec == bhttp::error::body_limit) return Send(PlainResponse(413, "request body too large"), false, version);
    if (ec == bhttp::error::header_limit) {
      return Send(PlainResponse(431, "request header fields too large"), false, version);
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Send(PlainResponse(400, "bad request"), false, version);
    }
    Close();
  }

  void Handle();
  Result<Request> Convert();
  void Send(Response response, bool keep_alive, unsigned version);
  void StartWebSocket();

  void Close() {
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> request_;  // kept for a WebSocket handshake
  std::string remote_ip_;
  State state_ = State::kReading;
  uint64_t reserved_ = 0;
  bool head_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  // A streamed answer in progress.
  bool stream_begun_ = false;
  bool chunked_ = false;
  bool stream_failed_ = false;
  bool no_body_ = false;                  // HEAD, 1xx, 204, 304: nothing follows the head
  std::optional<uint64_t> body_length_;  // the Content-Length the handler set
  uint64_t body_sent_ = 0;
  std::optional<std::pair<WebSocketOptions, WebSocketOpenHandler>> upgrade_;
};

Result<Request> Session::Convert() {
  Request r;
  r.method = std::string(request_.method_string());
  r.target = std::string(request_.target());
  size_t q = r.target.find('?');
  std::optional<std::string> path = Unescape(std::string_view(r.target).substr(0, q), false);
  if (!path) return InvalidInputError("bad path");
  r.path = std::move(*path);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.headers.reserve(16);
  for (const auto& field : request_) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = std::move(request_.body());
  r.remote_ip = remote_ip_;
  return r;
}

void Session::Handle() {
  state_ = State::kHandling;
  request_ = parser_->release();
  keep_alive_ = request_.keep_alive();
  version_ = request_.version();
  head_ = request_.method() == bhttp::verb::head;
  if (server_.stopped) return Close();  // shutting down: no new work
  Result<Request> request = Convert();
  if (!request.ok()) return Send(PlainResponse(400, "bad request"), false, version_);

  server_.busy.fetch_add(1);
  Context c(std::move(request).value(), this);
  bool failed = false;
  try {
    server_.handler(c);
    if (c.Streaming()) (void)EndStream();
  } catch (const std::exception& e) {
    logger::Error("http: request {} {} failed outside the handlers: {}", std::string(request_.method_string()),
                  MaskedTarget(std::string(request_.target())), e.what());
    failed = true;
  } catch (...) {
    logger::Error("http: request {} {} failed outside the handlers", std::string(request_.method_string()),
                  MaskedTarget(std::string(request_.target())));
    failed = true;
  }
  if (reserved_) {
    server_.ReleaseBody(reserved_);
    reserved_ = 0;
  }
  server_.busy.fetch_sub(1);

  if (failed) return Close();  // what the handler left half-built is not an answer
  if (upgrade_) return StartWebSocket();
  if (stream_begun_) {
    // A streamed answer went out on its own; the connection goes on only after a whole one.
    bool reusable = !stream_failed_ && keep_alive_ && !server_.stopped;
    if (!reusable) return Close();
    return Read();
  }
  Send(c.TakeResponse(), keep_alive_, version_);
}

void Session::Send(Response response, bool keep_alive, unsigned version) {
  state_ = State::kWriting;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  try {
    res->version(version);
    res->result(static_cast<unsigned>(response.status));
    for (auto& [k, v] : response.headers) res->insert(k, v);
    res->body() = std::move(response.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
  } catch (const std::exception& e) {
    // An answer that cannot be written (a status above 999, say) ends this connection only.
    logger::Error("http: cannot write the answer (status {}): {}", response.status, e.what());
    return Close();
  }
  if (head_) {
    // The head of a HEAD answer announces the length the body would have, and no body follows.
    auto length = res->body().size();
    res->body().clear();
    res->content_length(length);
  }
  stream_.expires_after(server_.options.write_timeout);
  server_.busy.fetch_add(1);
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    self->server_.busy.fetch_sub(1);
    if (ec || !res->keep_alive() || self->server_.stopped) return self->Close();
    self->Read();
  });
}

Status Session::BeginStream(const Response& head) {
  if (head.status < 100 || head.status > 999) {
    stream_failed_ = true;
    return InvalidInputError("invalid status " + std::to_string(head.status));
  }
  stream_begun_ = true;
  no_body_ = head_ || head.status < 200 || head.status == 204 || head.status == 304;
  for (const auto& [k, v] : head.headers) {
    if (!base::EqualsIgnoringCase(k, "Content-Length")) continue;
    Result<int64_t> length = base::ParseInt64(v);
    if (!length.ok() || *length < 0) {
      stream_failed_ = true;
      return InvalidInputError("invalid Content-Length " + v);
    }
    body_length_ = static_cast<uint64_t>(*length);
  }
  chunked_ = !body_length_ && !no_body_ && version_ >= 11;
  // Without a length or chunks, the end of the body is the end of the connection.
  if (!chunked_ && !body_length_ && !no_body_) keep_alive_ = false;
  std::string out = fmt::format("HTTP/{}.{} {} ", version_ / 10, version_ % 10, head.status);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : head.headers) {
    if (beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Connection")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  out += keep_alive_ ? (version_ < 11 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n";
  out += "\r\n";
  Status err = WriteAll(stream_.socket().native_handle(), out, server_.options.write_timeout);
  if (!err.ok()) stream_failed_ = true;
  return err;
}

Status Session::WriteChunk(std::string_view data) {
  if (stream_failed_) return UnavailableError("write: stream closed");
  if (no_body_ || data.empty()) return Status::Ok();
  if (body_length_ && body_sent_ + data.size() > *body_length_) {
    stream_failed_ = true;  // more than announced: the connection cannot carry another answer
    return InvalidInputError("write: body longer than its Content-Length");
  }
  body_sent_ += data.size();
  int fd = stream_.socket().native_handle();
  Status err;
  if (chunked_) {
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(data).append("\r\n");
    err = WriteAll(fd, chunk, server_.options.write_timeout);
  } else {
    err = WriteAll(fd, data, server_.options.write_timeout);
  }
  if (!err.ok()) stream_failed_ = true;
  return err;
}

Status Session::EndStream() {
  if (stream_failed_) return UnavailableError("write: stream closed");
  if (body_length_ && !no_body_ && body_sent_ != *body_length_) {
    stream_failed_ = true;  // shorter than announced: the client would wait for the rest
    return InvalidInputError("write: body shorter than its Content-Length");
  }
  if (!chunked_ || no_body_) return Status::Ok();
  Status err = WriteAll(stream_.socket().native_handle(), "0\r\n\r\n", server_.options.write_timeout);
  if (!err.ok()) stream_failed_ = true;
  return err;
}

void Session::StartWebSocket() {
  auto [options, on_open] = std::move(*upgrade_);
  upgrade_.reset();
  state_ = State::kClosed;  // the WebSocket owns the socket from here
  auto ws = std::make_shared<WebSocketSession>(std::move(stream_), server_.shared_from_this(), std::move(options),
                                               remote_ip_);
  ws->Accept(std::move(request_), std::move(on_open));
}

}  // namespace

void StartSession(boost::asio::ip::tcp::socket socket, Server::Impl& server) {
  auto session = std::make_shared<Session>(std::move(socket), server);
  session->Start();
}

}  // namespace qpm::http
