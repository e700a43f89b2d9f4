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

// What a handler may do with the connection its request came on beyond answering it: stream
// the answer, or take the connection over as a WebSocket. The server implements it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes the status line and headers; the body follows in chunks. Each write waits until the
  // client has taken the bytes (at most the write timeout), which holds a fast producer back.
  virtual Status BeginStream(const Response& head) = 0;
  virtual Status WriteChunk(std::string_view data) = 0;
  virtual Status EndStream() = 0;
  // Ends a streamed answer that broke off: the connection closes without the body's end, so the
  // client sees the answer cut short instead of a whole one.
  virtual void AbortStream() = 0;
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

  // The first value of a query key, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  // A request header's first value, the name matched without regard to case.
  std::string GetHeader(std::string_view name) const;
  // The client address: the first valid address of X-Forwarded-For, else X-Real-IP, else the peer.
  std::string ClientIP() const;

  // Response writing. The first write fixes the status; later writes append to the body.
  void Data(int status, std::string_view content_type, std::string_view body);
  void SetHeader(std::string name, std::string value);
  // Adds a header line, keeping the earlier ones of the same name.
  void AddHeader(std::string name, std::string value);
  // Sets the status and marks the response head as written, so later writes keep it.
  void WriteStatusNow(int status);
  int Status() const { return response_.status; }
  bool Written() const { return written_; }

  // A streamed answer: StartStream sends the status and the headers set so far, WriteStream
  // sends part of the body, EndStream ends it (the server ends a stream its handler left open).
  // They fail once the client has gone; the handler should then stop producing.
  qpm::Status StartStream(int status);
  qpm::Status WriteStream(std::string_view data);
  qpm::Status EndStream();
  // The stream broke off (its source failed): the client must see the answer cut short.
  void AbortStream();
  bool Streaming() const { return streaming_; }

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

  Request request_;
  Connection* connection_;
  Response response_;
  bool written_ = false;
  bool streaming_ = false;
  std::vector<const Handler*> chain_;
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
