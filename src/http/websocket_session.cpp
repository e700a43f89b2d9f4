/*
 * Runs one WebSocket connection from the handshake through its messages to the close. Reads form
 * one chain, in which OnRead measures each piece and starts the next read. Writes form another, in
 * which Send queues from any thread and Write and OnWrite empty the queue one message at a time on
 * the executor. The queue, its counters and the open, writing and closing flags are shared under
 * mu_, while the remaining changing state belongs to the executor. Errors, timeouts and closes all
 * lead to Finish, which takes effect once.
 */
#include "http/websocket_session.h"

#include <utility>

#include "base/tcp_socket.h"
#include "http/beast_names.h"
#include "logger/logger.h"

namespace qpm::http {

namespace websocket = boost::beast::websocket;

namespace {
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(2);  // for the peer's answer to our close frame
constexpr size_t kReadSome = 64 * 1024;  // bytes of a message taken from the stream at once
}  // namespace

// The connection counts from here, before any handshake, and counted_ starts out true to match.
// Finish or the destructor takes the count back, whichever comes first.
WebSocketSession::WebSocketSession(beast::tcp_stream stream, std::shared_ptr<Server::Impl> server,
                                   WebSocketOptions options, std::string remote_ip, SourceLimit::Place place)
    : ws_(std::move(stream)),
      server_(server),
      place_(std::move(place)),
      options_(std::move(options)),
      remote_ip_(std::move(remote_ip)),
      write_timer_(ws_.get_executor()) {
  server_->connections.fetch_add(1);
}

// Covers a session destroyed without having reached Finish. Its place among its address's
// connections is given back by place_'s own destructor.
WebSocketSession::~WebSocketSession() {
  if (counted_) {
    server_->Unregister(this);
    server_->connections.fetch_sub(1);
  }
}

// Posted because Finish touches fields that belong to the executor, and the caller may be on
// another thread.
void WebSocketSession::CloseNow() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Finish(); });
}

void WebSocketSession::Accept(beast::http::request<beast::http::string_body> request, WebSocketOpenHandler on_open) {
  if (!server_->Register(this, weak_from_this())) {  // the server is stopping
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->Finish(); });
    return;
  }
  // A quiet connection may live for hours: only one that no longer answers pings ends (and the
  // kernel's keepalive ends one whose peer vanished). Writes get their own deadline.
  beast::get_lowest_layer(ws_).expires_never();
  base::EnableKeepAlive(beast::get_lowest_layer(ws_).socket().native_handle(), std::chrono::seconds(60));
  const bool pings = options_.idle_timeout.count() > 0;
  // An idle_timeout of zero turns off both the pings and the idle limit; the handshake keeps its
  // 30 seconds either way.
  websocket::stream_base::timeout timeouts{
      kHandshakeTimeout, pings ? std::chrono::duration_cast<websocket::stream_base::duration>(options_.idle_timeout)
                               : websocket::stream_base::none(),
      pings};
  ws_.set_option(timeouts);
  // Messages are read piece by piece and measured here, so one beyond the limit can be dropped
  // without ending the connection.
  ws_.read_message_max(0);
  // Beast rejects a write buffer of fewer than 8 bytes by throwing, so a smaller option is raised
  // to that.
  ws_.write_buffer_bytes(std::max<size_t>(options_.write_buffer_size, 8));
  buffer_.reserve(options_.read_buffer_size);
  // The request must outlive the asynchronous accept, so the completion handler shares ownership
  // of it.
  auto req = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  ws_.async_accept(*req, [self = shared_from_this(), req, on_open = std::move(on_open)](beast::error_code ec) {
    if (ec) {
      if (self->options_.on_refused) self->options_.on_refused(ec.message());
      return self->Finish();
    }
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->open_ = true;
    }
    try {
      if (on_open) on_open(self);
    } catch (const std::exception& e) {
      logger::Error("websocket to {}: opening failed: {}", self->remote_ip_, e.what());
      self->Finish();
    }
  });
}

void WebSocketSession::Start(MessageHandler on_message, ClosedHandler on_closed, OversizedHandler on_oversized) {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), on_message = std::move(on_message),
                                      on_closed = std::move(on_closed), on_oversized = std::move(on_oversized)]() mutable {
    if (self->finished_) {  // closed before it started: the handlers are not kept
      if (on_closed) on_closed();
      return;
    }
    self->on_message_ = std::move(on_message);
    self->on_closed_ = std::move(on_closed);
    self->on_oversized_ = std::move(on_oversized);
    self->Read();
  });
}

void WebSocketSession::Read() {
  ws_.async_read_some(buffer_, kReadSome, beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
}

// The size is checked after each piece. With a limit of 100000 and full pieces of 65536 bytes, the
// first is kept, the second brings the buffer to 131072 and starts the dropping, and a last piece
// of 10000 makes the reported size 141072. A limit of 0 means none.
void WebSocketSession::OnRead(beast::error_code ec, std::size_t) {
  if (ec) return Finish();
  const uint64_t limit = options_.max_message_size;
  if (dropping_ == 0 && limit > 0 && buffer_.size() > limit) {
    if (!on_oversized_) {
      logger::Error("websocket to {}: a message of more than {} bytes", remote_ip_, limit);
      return Finish();
    }
    dropping_ = buffer_.size();
    buffer_.consume(buffer_.size());
  } else if (dropping_ > 0) {
    dropping_ += buffer_.size();
    buffer_.consume(buffer_.size());
  }
  if (!ws_.is_message_done()) return Read();
  try {
    if (dropping_ > 0) {
      uint64_t size = std::exchange(dropping_, 0);
      on_oversized_(size);
    } else {
      std::string payload = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (on_message_) on_message_(payload, ws_.got_binary());
    }
  } catch (const std::exception& e) {
    logger::Error("websocket to {}: a message failed: {}", remote_ip_, e.what());
    return Finish();
  }
  if (!finished_) Read();
}

// Beast allows one write at a time, so writing_ marks that a write chain is running: a message
// queued meanwhile is picked up by OnWrite and needs no post of its own.
void WebSocketSession::Send(std::string payload, bool binary) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_ || closing_) return;
  queued_bytes_ += payload.size();
  ++queued_count_;
  queue_.push_back(Outgoing{std::move(payload), binary});
  if (writing_) return;
  writing_ = true;
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Write(); });
}

void WebSocketSession::Write() {
  const Outgoing* next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty() || finished_) {
      writing_ = false;
      return;
    }
    // Adding to the back of a deque leaves references to its elements valid, so Send may go on
    // queuing while this message is written without the lock.
    next = &queue_.front();  // stays in place until written
  }
  ws_.binary(next->binary);
  // Cancelling can't recall a timer handler that is already due. If the one for write 5 runs while
  // write 6 is in flight, the numbers differ and it does nothing.
  uint64_t round = ++write_round_;
  write_in_flight_ = true;
  write_timer_.expires_after(options_.write_timeout);
  write_timer_.async_wait([self = shared_from_this(), round](beast::error_code ec) {
    // Cancelled, or expired just as its write finished: only a write still going is late.
    if (ec || !self->write_in_flight_ || self->write_round_ != round) return;
    logger::Error("websocket to {}: write timed out", self->remote_ip_);
    // Closing the socket makes the pending write fail, and OnWrite then ends the session.
    beast::get_lowest_layer(self->ws_).close();
  });
  ws_.async_write(asio::buffer(next->payload),
                  beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
}

// Also runs when Finish came during the write: it then removes the message Finish left at the
// front, and CloseHandshake returns at once.
void WebSocketSession::OnWrite(beast::error_code ec, std::size_t) {
  write_in_flight_ = false;
  write_timer_.cancel();
  bool more, close_now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().payload.size();
      queue_.pop_front();
    }
    if (!ec) ++written_count_;  // a failed write delivered nothing
    written_.notify_all();
    more = !ec && !queue_.empty();
    if (!more) writing_ = false;
    close_now = !ec && !more && closing_;
  }
  if (ec) return Finish();
  if (more) return Write();
  if (close_now) CloseHandshake();
}

size_t WebSocketSession::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_bytes_;
}

Status WebSocketSession::Flush(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only messages queued by now count: with 7 queued and 5 written, this waits for two more,
  // whatever is sent later.
  uint64_t target = queued_count_;
  bool done = written_.wait_for(lock, deadline, [&] { return written_count_ >= target || !open_; });
  // Checked before the failures, so a connection that ended after writing everything asked for
  // still gives success.
  if (written_count_ >= target) return Status::Ok();
  if (!done) return UnavailableError("websocket write timed out");
  return UnavailableError("websocket closed");
}

void WebSocketSession::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    closing_ = true;
    if (writing_) return;  // the close frame follows the last queued message
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseHandshake(); });
}

void WebSocketSession::CloseHandshake() {
  if (finished_) return;
  // The opening handshake has not completed, so there is no WebSocket to send a close frame on.
  if (!IsOpen()) return Finish();
  // The write timer is free for this: the queue has been written and closing_ keeps new messages
  // out.
  write_timer_.expires_after(kCloseTimeout);
  write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(self->ws_).close();
  });
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
    self->write_timer_.cancel();
    self->Finish();
  });
}

bool WebSocketSession::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

// Setting finished_ first makes later calls return at once, so the count is given back and the
// closed handler runs a single time.
void WebSocketSession::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    closing_ = true;
    // A message whose write is still in flight stays until its handler runs: the write reads
    // its bytes until then. Erasing behind it leaves it where it is.
    const bool keep_front = write_in_flight_ && !queue_.empty();
    queue_.erase(queue_.begin() + (keep_front ? 1 : 0), queue_.end());
    queued_bytes_ = keep_front ? queue_.front().payload.size() : 0;
    written_.notify_all();
  }
  // Given back now and not in the destructor, since the application may hold the session long
  // after its connection has ended.
  if (counted_) {
    counted_ = false;
    server_->Unregister(this);
    server_->connections.fetch_sub(1);
    place_.Release();
  }
  write_timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  // The handlers may hold the session; dropping them ends that cycle.
  on_message_ = nullptr;
  on_oversized_ = nullptr;
  // Called last and without mu_, so the handler finds the session closed and may call its locking
  // methods.
  if (auto closed = std::move(on_closed_)) closed();
}

}  // namespace qpm::http
