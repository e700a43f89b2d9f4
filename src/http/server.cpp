#include "http/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <poll.h>

#include <fmt/format.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/server_impl.h"
#include "http/websocket_session.h"
#include "logger/logger.h"
#include "base/host_port.h"
#include "base/blocking.h"
#include "base/text.h"

namespace qpm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\nservice busy";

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
                  std::string(request_.target()), e.what());
    failed = true;
  } catch (...) {
    logger::Error("http: request {} {} failed outside the handlers", std::string(request_.method_string()),
                  std::string(request_.target()));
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
    if (!base::EqualFold(k, "Content-Length")) continue;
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

Server::Impl::Impl(ServerOptions o, Handler h)
    : options(std::move(o)), handler(std::move(h)), ioc(std::max(1, options.worker_threads)) {}

bool Server::Impl::Register(LiveConnection* c, std::weak_ptr<LiveConnection> weak) {
  std::lock_guard<std::mutex> lock(mu);
  if (stopped) return false;
  live.emplace(c, std::move(weak));
  return true;
}

void Server::Impl::Unregister(LiveConnection* c) {
  std::lock_guard<std::mutex> lock(mu);
  live.erase(c);
}

bool Server::Impl::ReserveBody(uint64_t bytes) {
  uint64_t held = body_bytes.load();
  do {
    if (held + bytes > options.max_body_bytes) return false;
  } while (!body_bytes.compare_exchange_weak(held, held + bytes));
  return true;
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      if (connections.load() >= options.max_connections) {
        // Too many connections: a short refusal, written without a session.
        auto s = std::make_shared<tcp::socket>(std::move(socket));
        asio::async_write(*s, asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), [s](beast::error_code, size_t) {
          beast::error_code ignored;
          s->shutdown(tcp::socket::shutdown_send, ignored);
          s->close(ignored);
        });
      } else {
        try {
          auto session = std::make_shared<Session>(std::move(socket), *this);
          session->Start();
        } catch (const std::exception& e) {
          logger::Error("http: cannot serve a new connection: {}", e.what());
        }
      }
      return Accept();
    }
    // Out of descriptors or similar: try again a little later rather than spinning.
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](beast::error_code) {
      if (!stopped) Accept();
    });
  });
}

void Server::Impl::EnterBlocking() {
  std::lock_guard<std::mutex> lock(mu);
  ++blocked;
  admission.notify_one();  // a spare thread may take this one's place
}

void Server::Impl::LeaveBlocking() {
  std::lock_guard<std::mutex> lock(mu);
  --blocked;
}

// Each thread waits for a place, then runs the I/O context one handler at a time; after each it
// gives its place back if more threads run than wanted (a blocked one has come back). An
// exception escaping a completion handler ends that handler only.
void Server::Impl::RunThread() {
  base::SetThreadBlockingHook(this);
  std::unique_lock<std::mutex> lock(mu);
  while (!ioc.stopped()) {
    admission.wait(lock, [this] { return ioc.stopped() || active - blocked < runnable_target; });
    if (ioc.stopped()) break;
    ++active;
    lock.unlock();
    for (;;) {
      size_t ran = 0;
      try {
        ran = ioc.run_one();
      } catch (const std::exception& e) {
        logger::Error("http: I/O thread caught: {}", e.what());
        ran = 1;
      } catch (...) {
        logger::Error("http: I/O thread caught an unknown exception");
        ran = 1;
      }
      if (ran == 0) break;  // stopped
      // Lock-free on the way back from every handler; a stale read only delays a hand-back.
      if (active.load(std::memory_order_relaxed) - blocked.load(std::memory_order_relaxed) > runnable_target) break;
    }
    lock.lock();
    --active;
    admission.notify_one();
  }
  --threads_running;
  threads_done.notify_all();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  std::string host, port;
  if (!base::SplitHostPort(impl_->options.address, host, port)) {
    return InvalidInputError("listen tcp " + impl_->options.address + ": missing port in address");
  }
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return UnavailableError("listen tcp " + impl_->options.address + ": " + ec.message());
  tcp::endpoint endpoint = results.begin()->endpoint();
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return UnavailableError("listen tcp " + impl_->options.address + ": " + ec.message());

  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->Accept();
  int count = std::max(1, impl_->options.worker_threads);
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  int target = impl_->options.io_threads > 0 ? impl_->options.io_threads : std::max(2, cores);
  impl_->runnable_target = std::min(count, target);
  impl_->threads_running = count;
  for (int i = 0; i < count; ++i) {
    // Each thread shares the state, so a thread left behind in a handler never outlives it.
    impl_->threads.emplace_back([impl = impl_] { impl->RunThread(); });
  }
  return Status::Ok();
}

std::string Server::BoundAddress() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void Server::Stop() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  {
    std::lock_guard<std::mutex> lock(s.mu);  // no connection registers after this
    if (s.stopped.exchange(true)) return;
  }
  auto deadline = std::chrono::steady_clock::now() + s.options.stop_timeout;
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
  });
  auto close_all = [&s](bool now) {
    std::vector<std::shared_ptr<LiveConnection>> open;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      for (auto& [raw, weak] : s.live) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) {
      if (now) {
        c->CloseNow();
      } else {
        c->CloseForStop();
      }
    }
  };
  // Idle connections close now, WebSockets after their close handshake; running requests
  // finish and answer first, then close too.
  close_all(false);
  while ((s.busy > 0 || s.connections > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time is up: whatever is still open ends now, WebSockets with their closed handlers.
  close_all(true);
  auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (s.connections > 0 && std::chrono::steady_clock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.work.reset();
  s.ioc.stop();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.admission.notify_all();
  }

  std::unique_lock<std::mutex> lock(s.mu);
  bool all_done = s.threads_done.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now()) +
                                                      std::chrono::milliseconds(100),
                                            [&s] { return s.threads_running == 0; });
  lock.unlock();
  for (auto& t : s.threads) {
    if (!t.joinable()) continue;
    if (all_done) {
      t.join();
    } else {
      t.detach();  // still inside a handler past the deadline
    }
  }
  if (!all_done) logger::Error("http: stopped with requests still running after {}ms", s.options.stop_timeout.count());
}

}  // namespace qpm::http
