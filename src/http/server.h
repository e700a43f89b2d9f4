// The HTTP server: I/O threads accept and parse, handlers run on a bounded worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/context.h"
#include "utils/error.h"

namespace qpm::http {

struct ServerOptions {
  std::string address;          // "ip:port"; an empty host listens on all addresses
  int io_threads = 1;  // parsing is cheap; one I/O thread leaves the cores to the handlers
  int worker_threads = 16;     // handlers block on the database and peers
  size_t max_pending = 4096;    // requests queued or running; beyond it the answer is 503
  uint64_t body_limit = 8u << 20;     // larger bodies get 413
  uint32_t header_limit = 16u << 10;  // larger heads get 431
  std::chrono::seconds read_timeout{30};   // for a whole request, and for an idle keep-alive connection
  std::chrono::seconds write_timeout{30};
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
  // Stops accepting, closes the connections and joins the threads. Safe to call twice.
  void Stop();

  struct Impl;  // the Boost.Beast side, kept out of this header

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qpm::http
