// The HTTP server. Threads run the I/O context and the handlers inline: a request is read,
// handled and answered on one thread without a hand-off. About as many threads as cores run at
// once; a handler that blocks (database, Redis, peers: calls marked with base::BlockingScope)
// lends its place to a spare thread while it waits, so the other requests keep being served, and
// the thread count bounds the blocking work at once. Streamed answers write from the
// handler's thread; accepted WebSockets leave the request loop and live on the I/O side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/connection_metrics.h"
#include "http/context.h"
#include "base/status.h"

namespace qpm::http {

struct ServerOptions {
  std::string address;                 // "ip:port"; an empty host listens on all addresses
  int worker_threads = 16;  // threads serving connections and running handlers, at most
  // Of those, how many run at once outside blocking calls (base::BlockingScope): a thread that
  // enters one lends its place to a spare thread. 0: the number of cores, at least 2.
  int io_threads = 0;
  size_t max_connections = 4096;       // connections open at once; beyond it the answer is 503
  // Connections one client address may hold at once (WebSockets included); a connection beyond
  // it is closed as soon as it is accepted, so that one client cannot take the places of all the
  // others. 0: no limit.
  size_t max_connections_per_source = 0;
  // The addresses (as text, IPv4 as such) that the per-source limit leaves alone: the gateway
  // and the neighbours that carry many clients' requests. None: every address is limited.
  std::function<bool(const std::string&)> unlimited_source;
  // Counts the connections refused at once; none: not counted.
  std::shared_ptr<ConnectionMetrics> connection_metrics;
  uint64_t body_limit = 8u << 20;      // larger bodies get 413
  uint64_t max_body_bytes = 64u << 20; // request body bytes held at once; beyond it 503
  uint32_t header_limit = 16u << 10;   // larger heads get 431
  std::chrono::seconds read_timeout{30};   // for a whole request, and for an idle keep-alive connection
  std::chrono::seconds write_timeout{30};  // for an answer, and for each streamed chunk
  std::chrono::milliseconds stop_timeout{5000};  // how long Stop waits for running requests
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads. Fails when the address has no port (kInvalidInput) or
  // cannot be resolved or bound (kUnavailable), as "listen tcp <address>: <why>".
  Status Start();
  // The bound "ip:port" (the real port when 0 was asked for).
  std::string BoundAddress() const;
  // Stops accepting, lets running requests answer for up to stop_timeout, closes every
  // connection (WebSockets too) and stops the threads. A thread still inside a handler after
  // the timeout is left behind rather than waited for. Safe to call twice.
  void Stop();

  struct Impl;  // the Boost.Beast side, kept out of this header

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qpm::http
