// One request on its way through the middleware chain to its handler, and the response the
// handler builds. Nothing here touches the network: the server fills the request and writes
// the response once the chain has run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace boost::asio {
class io_context;
}

namespace qpm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;     // as received: path and query
  std::string path;       // decoded path, used for routing
  std::string raw_query;  // after "?", undecoded
  Headers headers;        // in arrival order
  std::string body;
  std::string remote_ip;  // the peer's address
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes kept by their owner and written as they are, after `body`: a large answer built once
  // is sent without a copy per request.
  std::shared_ptr<const std::string> shared_body;
};

class Context;
using Handler = std::function<void(Context&)>;

class WebSocket;
struct WebSocketOptions {
  size_t read_buffer_size = 4096;    // bytes read from the socket at once
  size_t write_buffer_size = 4096;   // bytes of one frame written at once
  uint64_t max_message_size = 1u << 20;
  std::chrono::seconds write_timeout{30};  // for each message sent
  // A connection that receives nothing (not even the answer to the ping sent after half of it)
  // for this long ends: a browser gone without a close. Zero waits forever.
  std::chrono::seconds idle_timeout{0};
  // Called with the reason when the handshake is refused (a missing key, another version): the
  // client gets the WebSocket library's refusal and the connection ends.
  std::function<void(const std::string& reason)> on_refused;
};
// Receives the accepted WebSocket on an I/O thread; it must not block there.
using WebSocketOpenHandler = std::function<void(std::shared_ptr<WebSocket>)>;

// An answer given after its handler has returned, by work that waits on a neighbour without
// holding a thread (a relay). Its calls come from the server's I/O threads, one at a time: each
// after the completion of the one before. Every answer ends with exactly one of Send, End or Cut;
// an answer dropped without one is cut.
class LaterAnswer {
 public:
  virtual ~LaterAnswer() = default;
  // The I/O context whose threads run the work and its completions.
  virtual boost::asio::io_context& IoContext() = 0;
  // A whole answer, in place of a stream that has not begun.
  virtual void Send(Response whole) = 0;
  // Writes the status line and headers; the body follows in pieces, chunked unless the head
  // names a Content-Length. `done` gets the outcome once the client has taken the bytes (at
  // most the write timeout); it fails once the client has gone.
  virtual void Begin(Response head, std::function<void(Status)> done) = 0;
  virtual void Write(std::string piece, std::function<void(Status)> done) = 0;
  // The body is whole: the connection may carry the next request.
  virtual void End() = 0;
  // The stream broke off (its source failed): the connection closes without the body's end, so
  // the client sees the answer cut short instead of a whole one.
  virtual void Cut() = 0;
};
using LaterAnswerHandler = std::function<void(std::shared_ptr<LaterAnswer>)>;
// Called with the status of an answer given later once it has gone out (0 when it never began).
using AnswerFinishedHook = std::function<void(int status)>;

// What a handler may do with the connection its request came on beyond answering it: answer
// later, or take the connection over as a WebSocket. The server implements it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Marks the request to be answered later, by `start`, once the middlewares have run.
  virtual void AnswerLater(LaterAnswerHandler start) = 0;
  // Marks the request for the WebSocket handshake, done once the middlewares have run.
  virtual void Upgrade(WebSocketOptions options, WebSocketOpenHandler on_open) = 0;
};

class Context {
 public:
  explicit Context(Request request, Connection* connection = nullptr);

  const Request& Req() const { return request_; }
  const Response& Resp() const { return response_; }

  // Runs the rest of the chain; middlewares call it to wrap what follows them.
  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void SetChain(std::vector<const Handler*> chain);
  // The path of the route that serves the request, set by the router; empty when none does.
  const std::string& Route() const { return route_ ? *route_ : kNoRoute; }
  void SetRoute(const std::string* route) { route_ = route; }

  // The first value of a query key, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  // A request header's first value, the name matched without regard to case.
  std::string GetHeader(std::string_view name) const;
  // The client address: the first valid address of X-Forwarded-For, else X-Real-IP, else the peer.
  std::string ClientIP() const;

  // Response writing. The first write fixes the status; later writes append to the body.
  void Data(int status, std::string_view content_type, std::string_view body);
  // As Data, the body being shared bytes that stay alive until the answer is written. A body
  // written before or after them is joined into one copy.
  void Data(int status, std::string_view content_type, std::shared_ptr<const std::string> body);
  void SetHeader(std::string name, std::string value);
  // Adds a header line, keeping the earlier ones of the same name.
  void AddHeader(std::string name, std::string value);
  // Sets the status and marks the response head as written, so later writes keep it.
  void WriteStatusNow(int status);
  int Status() const { return response_.status; }
  bool Written() const { return written_; }

  // Leaves the answer to `start`, which the server calls on an I/O thread after the chain has
  // returned; the thread goes back to serving meanwhile. Middlewares that act on the outcome
  // (the request log, a work budget's place) hand it to OnAnswerFinished when AnsweredLater().
  // Answers 500 when the connection cannot answer later.
  void AnswerLater(LaterAnswerHandler start);
  bool AnsweredLater() const { return answered_later_; }
  void OnAnswerFinished(AnswerFinishedHook hook) { finished_hooks_.push_back(std::move(hook)); }
  std::vector<AnswerFinishedHook> TakeAnswerFinishedHooks() { return std::move(finished_hooks_); }

  // Accepts the WebSocket upgrade this request asks for. The handshake runs after the chain
  // has returned; `on_open` then gets the connection, which leaves the request loop. Answers
  // 400 when the request is not an upgrade request or the server cannot upgrade it.
  void AcceptWebSocket(WebSocketOptions options, WebSocketOpenHandler on_open);
  // Whether the request asks for a WebSocket ("Connection: upgrade", "Upgrade: websocket").
  bool IsWebSocketRequest() const;
  // Failures attached by handlers, for the request log.
  void AttachError(qpm::Status err) { errors_.push_back(std::move(err)); }
  void AbortWithError(int status, qpm::Status err);
  const std::vector<qpm::Status>& Errors() const { return errors_; }

  Response TakeResponse() { return std::move(response_); }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 62;
  static inline const std::string kNoRoute;

  Request request_;
  Connection* connection_;
  Response response_;
  bool written_ = false;
  bool answered_later_ = false;
  std::vector<AnswerFinishedHook> finished_hooks_;
  std::vector<const Handler*> chain_;
  const std::string* route_ = nullptr;  // a key of the router's table, which outlives the request
  size_t index_ = 0;
  std::vector<qpm::Status> errors_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

// Decodes %XX escapes (and '+' as blank when `plus_as_space`); nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_as_space);
// Splits a query string into decoded pairs, skipping pairs that do not decode.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Header names in their canonical form: "authtoken" -> "Authtoken", "x-real-ip" -> "X-Real-Ip".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace qpm::http
