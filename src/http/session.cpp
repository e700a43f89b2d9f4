// One connection's session: reading requests, running the handler inline and writing its answer
// (whole, or given later and streamed), keep-alive, the body budget, and the hand-over to a WebSocket session.
#include "http/session.h"

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/text.h"
#include "http/beast_names.h"
#include "http/middleware.h"
#include "http/websocket_session.h"
#include "logger/logger.h"

namespace qpm::http {

namespace {

// Builds the answers the session gives by itself, without running the handler: 400, 413, 431 and
// 503.
Response PlainResponse(int status, const char* text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = text;
  return r;
}

// Nothing owns a session but its pending work: each asynchronous operation holds a shared_ptr to
// it, as does an answer given later, and it dies when the last of them lets go. A request goes
// Read, OnHeader, OnBody when it has a body, then Handle; from there it is answered by Send, by a
// SessionLaterAnswer or by a WebSocket session. A finished answer leads back to Read or to Close.
class Session : public Connection, public LiveConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, SourceLimit::Place place, Server::Impl& server)
      : stream_(std::move(socket)), server_(server), place_(std::move(place)) {
    server_.connections.fetch_add(1);
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);  // streamed chunks go out at once
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ip_ = endpoint.address().to_string();
  }
  // Gives back what is still reserved when a body read failed or was cut short; after a handled
  // request reserved_ is already 0. Unregistering a session that was refused registration does
  // nothing.
  ~Session() override {
    if (reserved_) server_.ReleaseBody(reserved_);
    server_.Unregister(this);
    server_.connections.fetch_sub(1);
  }

  // Separate from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the session.
  void Start() {
    if (!server_.Register(this, weak_from_this())) {
      asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
      return;
    }
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

  void CloseForStop() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // In the other states the connection is left alone: the end of an answer checks
      // server_.stopped and closes it then.
      if (self->state_ == State::kReading) self->Close();
    });
  }
  void CloseNow() override {
    // Stop calls this from its own thread, so the close is posted to the connection's executor.
    // The handler runs inline on that executor, a strand, so the close waits until a running
    // handler has returned.
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Connection, for the handler running on this session's thread.
  void AnswerLater(LaterAnswerHandler start) override { later_ = std::move(start); }
  void Upgrade(WebSocketOptions options, WebSocketOpenHandler on_open) override {
    upgrade_.emplace(std::move(options), std::move(on_open));
  }

 private:
  enum class State { kReading, kHandling, kAnsweringLater, kWriting, kClosed };

  void Read() {
    state_ = State::kReading;
    // The flags of the previous request must not leak into this one: a leftover head_ would strip
    // the body from an error answer sent before the new request is parsed.
    chunked_ = stream_failed_ = head_ = false;
    body_length_.reset();
    body_sent_ = 0;
    // A parser reads one message, so each request gets a new one. buffer_ is kept as it is, since
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(server_.options.header_limit);
    // Set once per request and not renewed for the body, so the idle wait, the head and the body
    // share one read_timeout.
    stream_.expires_after(server_.options.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  // Reads the body only once the body budget has room for it: a flood of large uploads is
  // refused rather than held in memory.
  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    // A request without a body is complete after its head and takes nothing from the body budget.
    if (parser_->is_done()) return Handle();
    auto length = parser_->content_length();
    // A chunked body does not tell its size, so the largest one allowed is reserved. With the
    // default limits of 8 MiB per body and 64 MiB in all, eight such uploads fit and a ninth gets
    // 503.
    uint64_t want = length ? *length : server_.options.body_limit;
    if (!server_.ReserveBody(want)) {
      // The body is still unread on the connection, so keep-alive is off: its bytes would
      // otherwise be parsed as the next request.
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
    // The parser may have failed before it knew the version, so these answers go out as HTTP/1.1.
    // They all close the connection, because the position in the input is lost.
    unsigned version = 11;
    if (ec == bhttp::error::body_limit) return Send(PlainResponse(413, "request body too large"), false, version);
    if (ec == bhttp::error::header_limit) {
      return Send(PlainResponse(431, "request header fields too large"), false, version);
    }
    // All of Beast's parse errors share one category, taken here from bad_target, so the two
    // limits have to be tested first. end_of_stream (the client closed between requests) and
    // partial_message (it closed within one) get no answer, and neither do timeouts and socket
    // errors: they fall through to Close.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Send(PlainResponse(400, "bad request"), false, version);
    }
    Close();
  }

  void Handle();
  Result<Request> Convert();
  void Send(Response response, bool keep_alive, unsigned version);
  template <typename Body>
  void Write(std::shared_ptr<bhttp::response<Body>> res, Response response, bool keep_alive, unsigned version,
             std::shared_ptr<const std::string> keep);
  void StartWebSocket();

 public:
  // The answer given later (through SessionLaterAnswer), one call at a time: a whole answer, or
  // a head, pieces of the body and its end or cut.
  void StartLaterAnswer(std::vector<AnswerFinishedHook> hooks);
  void LaterSend(Response whole) { Send(std::move(whole), keep_alive_, version_); }
  void LaterBegin(const Response& head, std::function<void(Status)> done);
  void LaterWrite(std::string_view piece, std::function<void(Status)> done);
  void LaterEnd();
  void LaterCut() { Close(); }
  asio::io_context& IoContext() { return server_.ioc; }

 private:
  // Writes bytes of an answer given later; `done` gets the outcome once the client took them.
  void WriteLater(std::string bytes, std::function<void(Status)> done);

  // May run more than once, for instance from CloseNow and then from the completion it cut short;
  // errors of a socket already closed are ignored.
  void Close() {
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  SourceLimit::Place place_;  // handed to the WebSocket session on an upgrade
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> request_;  // kept for a WebSocket handshake
  std::string remote_ip_;
  State state_ = State::kReading;
  // Body budget held for the current request, from OnHeader until the handler returns.
  uint64_t reserved_ = 0;
  bool head_ = false;
  bool keep_alive_ = false;
  // Major version times ten plus minor: 11 is HTTP/1.1, 10 is HTTP/1.0.
  unsigned version_ = 11;
  // A streamed answer in progress.
  bool chunked_ = false;
  // Once set, further pieces are refused and LaterEnd closes the connection instead of reading
  // another request.
  bool stream_failed_ = false;
  bool no_body_ = false;                  // HEAD, 1xx, 204, 304: nothing follows the head
  std::optional<uint64_t> body_length_;  // the Content-Length the handler set
  uint64_t body_sent_ = 0;
  std::optional<std::pair<WebSocketOptions, WebSocketOpenHandler>> upgrade_;
  std::optional<LaterAnswerHandler> later_;
};

// The session's side of an answer given later. It holds the session until the answer has
// ended; an answer dropped without an end cuts the connection.
class SessionLaterAnswer : public LaterAnswer {
 public:
  // Takes over the busy count that Handle added for the request; Finish gives it back.
  SessionLaterAnswer(std::shared_ptr<Session> session, std::vector<AnswerFinishedHook> hooks, std::atomic<size_t>& busy)
      : session_(std::move(session)), hooks_(std::move(hooks)), busy_(busy) {}
  ~SessionLaterAnswer() override {
    if (!finished_) Cut();
  }

  asio::io_context& IoContext() override { return session_->IoContext(); }
  void Send(Response whole) override {
    // The hooks run before the answer is written, and Finish reads the status before the response
    // is moved away.
    if (!Finish(whole.status)) return;
    session_->LaterSend(std::move(whole));
  }
  void Begin(Response head, std::function<void(Status)> done) override {
    if (finished_ || begun_) return done(InternalError("answer already begun or ended"));
    // Set before the head is checked, so a head that LaterBegin rejects cannot be followed by a
    // second one.
    begun_ = true;
    status_ = head.status;
    session_->LaterBegin(head, std::move(done));
  }
  void Write(std::string piece, std::function<void(Status)> done) override {
    if (finished_ || !begun_) return done(InternalError("no answer begun"));
    session_->LaterWrite(piece, std::move(done));
  }
  void End() override {
    if (!Finish(status_)) return;
    if (begun_) return session_->LaterEnd();
    session_->LaterCut();  // an end without a head is no answer
  }
  void Cut() override {
    if (!Finish(status_)) return;
    session_->LaterCut();
  }

 private:
  // Runs the finish hooks once; false when the answer had already ended.
  bool Finish(int status) {
    if (finished_) return false;
    // Set before the hooks run, so that a hook calling back into this answer finds it ended and
    // the hooks cannot run twice.
    finished_ = true;
    for (auto& hook : hooks_) {
      try {
        hook(status);
      } catch (const std::exception& e) {
        logger::Error("http: a hook after an answer failed: {}", e.what());
      }
    }
    hooks_.clear();
    busy_.fetch_sub(1);
    return true;
  }

  std::shared_ptr<Session> session_;
  std::vector<AnswerFinishedHook> hooks_;
  std::atomic<size_t>& busy_;
  // What the hooks get from End and Cut; it stays 0 when no head was begun.
  int status_ = 0;
  bool begun_ = false;
  bool finished_ = false;
};

Result<Request> Session::Convert() {
  Request r;
  r.method = std::string(request_.method_string());
  r.target = std::string(request_.target());
  // The target is split before unescaping, so a '?' produced by Unescape stays in the path.
  // "/jobs?limit=5" gives path "/jobs" and raw_query "limit=5"; without a '?', q is npos and
  // substr takes the whole target.
  size_t q = r.target.find('?');
  std::optional<std::string> path = Unescape(std::string_view(r.target).substr(0, q), false);
  if (!path) return InvalidInputError("bad path");
  r.path = std::move(*path);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.headers.reserve(16);
  for (const auto& field : request_) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Moved rather than copied: request_ keeps its head for the log lines and a WebSocket handshake,
  // but no longer its body.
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

  // Stop waits for busy to reach 0 before it cuts connections. Every path below gives this count
  // back, here or in SessionLaterAnswer::Finish.
  server_.busy.fetch_add(1);
  Context c(std::move(request).value(), this);
  bool failed = false;
  try {
    server_.handler(c);
  } catch (const std::exception& e) {
    logger::Error("http: request {} {} failed outside the handlers: {}", std::string(request_.method_string()),
                  MaskedTarget(std::string(request_.target())), e.what());
    failed = true;
  } catch (...) {
    logger::Error("http: request {} {} failed outside the handlers", std::string(request_.method_string()),
                  MaskedTarget(std::string(request_.target())));
    failed = true;
  }
  // Given back before the answer is written, so a client slow to read does not hold body budget.
  // Zeroing reserved_ keeps the destructor from releasing it again.
  if (reserved_) {
    server_.ReleaseBody(reserved_);
    reserved_ = 0;
  }
  // The hooks are taken out of the Context here because it is destroyed when Handle returns, while
  // the answer may end much later.
  if (!failed && later_) return StartLaterAnswer(c.TakeAnswerFinishedHooks());  // busy until it ends
  server_.busy.fetch_sub(1);

  if (failed) return Close();  // what the handler left half-built is not an answer
  if (upgrade_) return StartWebSocket();
  Send(c.TakeResponse(), keep_alive_, version_);
}

void Session::StartLaterAnswer(std::vector<AnswerFinishedHook> hooks) {
  // Set before start runs, since start may end the answer at once and so already begin the next
  // Read.
  state_ = State::kAnsweringLater;
  LaterAnswerHandler start = std::move(*later_);
  // Cleared so that the next request on this connection is not taken for one answered later.
  later_.reset();
  auto answer = std::make_shared<SessionLaterAnswer>(shared_from_this(), std::move(hooks), server_.busy);
  try {
    start(answer);
  } catch (const std::exception& e) {
    logger::Error("http: request {} {} failed to begin its answer: {}", std::string(request_.method_string()),
                  MaskedTarget(std::string(request_.target())), e.what());
    // Does nothing if start had already ended the answer before it threw.
    answer->Cut();
  }
}

void Session::Send(Response response, bool keep_alive, unsigned version) {
  if (response.shared_body) {
    // Written from the owner's bytes, which the answer keeps alive until it is written.
    auto shared = std::move(response.shared_body);
    auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
    // The body is just a pointer and a length into the shared string, so `shared` travels along to
    // the write's completion.
    res->body() = bhttp::span_body<const char>::value_type(shared->data(), shared->size());
    return Write(std::move(res), std::move(response), keep_alive, version, std::move(shared));
  }
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  res->body() = std::move(response.body);
  Write(std::move(res), std::move(response), keep_alive, version, nullptr);
}

template <typename Body>
void Session::Write(std::shared_ptr<bhttp::response<Body>> res, Response response, bool keep_alive, unsigned version,
                    std::shared_ptr<const std::string> keep) {
  state_ = State::kWriting;
  try {
    res->version(version);
    res->result(static_cast<unsigned>(response.status));
    // insert adds a field beside one of the same name, so repeated headers such as Set-Cookie all
    // go out.
    for (auto& [k, v] : response.headers) res->insert(k, v);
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
    res->body() = typename Body::value_type();
    res->content_length(length);
  }
  stream_.expires_after(server_.options.write_timeout);
  // Counted as busy until the write completes, so that Stop lets the answer go out first.
  server_.busy.fetch_add(1);
  // The lambda holds the session, the message and the shared bytes, all of which the write uses
  // until it completes.
  bhttp::async_write(stream_, *res,
                     [self = shared_from_this(), res, keep = std::move(keep)](beast::error_code ec, std::size_t) {
                       self->server_.busy.fetch_sub(1);
                       if (ec || !res->keep_alive() || self->server_.stopped) return self->Close();
                       self->Read();
                     });
}

void Session::LaterBegin(const Response& head, std::function<void(Status)> done) {
  if (head.status < 100 || head.status > 999) {
    stream_failed_ = true;
    return done(InvalidInputError("invalid status " + std::to_string(head.status)));
  }
  no_body_ = head_ || head.status < 200 || head.status == 204 || head.status == 304;
  for (const auto& [k, v] : head.headers) {
    if (!base::EqualsIgnoringCase(k, "Content-Length")) continue;
    Result<int64_t> length = base::ParseInt64(v);
    if (!length.ok() || *length < 0) {
      stream_failed_ = true;
      return done(InvalidInputError("invalid Content-Length " + v));
    }
    body_length_ = static_cast<uint64_t>(*length);
  }
  // The body's end is marked in one of three ways: by the handler's Content-Length, by chunks from
  // HTTP/1.1 on, or by closing the connection, as for an HTTP/1.0 client when no length was given.
  chunked_ = !body_length_ && !no_body_ && version_ >= 11;
  // Without a length or chunks, the end of the body is the end of the connection.
  if (!chunked_ && !body_length_ && !no_body_) keep_alive_ = false;
  std::string out = fmt::format("HTTP/{}.{} {} ", version_ / 10, version_ % 10, head.status);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : head.headers) {
    // The session decides on framing and keep-alive itself; a handler's own value could contradict
    // the lines added below.
    if (beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Connection")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  // HTTP/1.1 keeps a connection open by default and needs no header for it, while HTTP/1.0 has to
  // be told.
  out += keep_alive_ ? (version_ < 11 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n";
  out += "\r\n";
  WriteLater(std::move(out), std::move(done));
}

void Session::LaterWrite(std::string_view piece, std::function<void(Status)> done) {
  if (stream_failed_) return done(UnavailableError("write: stream closed"));
  // An empty piece must not reach the chunk code: a chunk of size 0 would end the body. Pieces for
  // a HEAD request count as written although nothing is sent.
  if (no_body_ || piece.empty()) return done(Status::Ok());
  // With a Content-Length of 10 and 8 bytes sent, a piece of 3 would make 11, so it is refused
  // before any of it goes out.
  if (body_length_ && body_sent_ + piece.size() > *body_length_) {
    stream_failed_ = true;  // more than announced: the connection cannot carry another answer
    return done(InvalidInputError("write: body longer than its Content-Length"));
  }
  body_sent_ += piece.size();
  if (!chunked_) return WriteLater(std::string(piece), std::move(done));
  // The size is in hexadecimal: a piece of 26 bytes goes out as "1a", a line break, the bytes and
  // another line break.
  std::string chunk = fmt::format("{:x}\r\n", piece.size());
  chunk.append(piece).append("\r\n");
  WriteLater(std::move(chunk), std::move(done));
}

void Session::LaterEnd() {
  // Shorter than announced, the client would wait for the rest: the connection closes.
  if (body_length_ && !no_body_ && body_sent_ != *body_length_) stream_failed_ = true;
  auto go_on = [self = shared_from_this()](Status written) {
    bool reusable = written.ok() && !self->stream_failed_ && self->keep_alive_ && !self->server_.stopped;
    if (!reusable) return self->Close();
    self->Read();
  };
  // After a failure the closing chunk is left out, so the client sees a cut body rather than a
  // complete one. The other cases have no end marker to write.
  if (stream_failed_ || !chunked_ || no_body_) return go_on(Status::Ok());
  WriteLater("0\r\n\r\n", std::move(go_on));
}

void Session::WriteLater(std::string bytes, std::function<void(Status)> done) {
  // The bytes must stay in place until the write completes, so the completion holds them. The
  // timeout starts anew for each piece, so a long stream may last longer than write_timeout as a
  // whole.
  auto held = std::make_shared<std::string>(std::move(bytes));
  stream_.expires_after(server_.options.write_timeout);
  asio::async_write(stream_, asio::buffer(*held),
                    [self = shared_from_this(), held, done = std::move(done)](beast::error_code ec, std::size_t) {
                      if (!ec) return done(Status::Ok());
                      // Set before `done` is told, so a callback that goes on writing is refused.
                      self->stream_failed_ = true;
                      done(UnavailableError(ec == beast::error::timeout ? std::string("write: client too slow")
                                                                        : "write: " + ec.message()));
                    });
}

void Session::StartWebSocket() {
  auto [options, on_open] = std::move(*upgrade_);
  upgrade_.reset();
  state_ = State::kClosed;  // the WebSocket owns the socket from here
  // The session has just a reference to the server's state, while the WebSocket session gets a
  // shared_ptr that keeps it alive. The stream and the address's place move along, so this session
  // must not use them afterwards.
  auto ws = std::make_shared<WebSocketSession>(std::move(stream_), server_.shared_from_this(), std::move(options),
                                               remote_ip_, std::move(place_));
  ws->Accept(std::move(request_), std::move(on_open));
}

}  // namespace

void StartSession(boost::asio::ip::tcp::socket socket, SourceLimit::Place place, Server::Impl& server) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(place), server);
  // The operation queued by Start holds the session once this local pointer is gone.
  session->Start();
}

}  // namespace qpm::http
