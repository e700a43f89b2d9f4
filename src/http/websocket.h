// A WebSocket that a handler accepted (Context::AcceptWebSocket). It has left the request loop:
// no read deadline applies, it lives on the I/O side until either end closes it or the server
// stops, and every message sent goes out whole, one after another, in the order sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace qpm::http {

class WebSocket {
 public:
  // Called on an I/O thread for each message received; the next read starts when it returns,
  // so it must not block.
  using MessageHandler = std::function<void(std::string_view payload, bool binary)>;
  // Called once, on an I/O thread, when the connection has ended for any reason (the peer's
  // close frame, a failed read or write, Close, the server stopping).
  using ClosedHandler = std::function<void()>;
  // Called on an I/O thread, in place of the message handler, for a message larger than the
  // session's limit, with its size: the message is read and dropped, and the connection goes
  // on. Without this handler such a message ends the connection.
  using OversizedHandler = std::function<void(uint64_t size)>;

  virtual ~WebSocket() = default;

  // Starts reading. Call it once, from `on_open` or later.
  virtual void Start(MessageHandler on_message, ClosedHandler on_closed, OversizedHandler on_oversized = nullptr) = 0;
  // Queues one message; safe from any thread. Messages sent after the end are dropped.
  virtual void Send(std::string payload, bool binary) = 0;
  // Bytes queued and not yet written: a producer that outruns the client waits on this.
  virtual size_t QueuedBytes() const = 0;
  // Blocks until everything queued so far has been written or the connection has ended; fails
  // with "websocket closed" in the second case or "websocket write timed out" after `deadline`.
  // For producer threads of the handler's own: never call it on an I/O thread.
  virtual Status Flush(std::chrono::milliseconds deadline) = 0;
  // Sends a close frame after the queued messages, then closes the socket. Safe from any thread.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual const std::string& RemoteIp() const = 0;
};

}  // namespace qpm::http
