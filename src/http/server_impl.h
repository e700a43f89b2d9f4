// The server's shared state as its connection sessions see it. Internal to src/http: it brings
// in Boost.Asio, so only the server's own .cpp files include it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "http/server.h"
#include "http/source_limit.h"
#include "base/blocking.h"

namespace qpm::http {

// A connection the server can be asked to close when it stops.
class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  // Closes the connection from its own executor; an answer being written still goes out.
  virtual void CloseForStop() = 0;
  // Ends the connection now, whatever it is doing (the stop's time is up).
  virtual void CloseNow() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, base::BlockingHook {
  Impl(ServerOptions o, Handler h);

  // Connections register while they live, so that Stop can close them. False once the server
  // is stopping: the caller closes the connection at once.
  bool Register(LiveConnection* c, std::weak_ptr<LiveConnection> weak);
  void Unregister(LiveConnection* c);
  // Reserves `bytes` of the body budget; false when that would pass max_body_bytes.
  bool ReserveBody(uint64_t bytes);
  void ReleaseBody(uint64_t bytes) { body_bytes.fetch_sub(bytes); }
  void Accept();
  void Admit(boost::asio::ip::tcp::socket socket);  // serves it, or refuses it when too many are open
  void RunThread();
  // Thread admission: at most `runnable_target` threads run the I/O context outside blocking calls.
  void EnterBlocking() override;
  void LeaveBlocking() override;

  // Declared before the I/O context so that they outlive the sessions it destroys.
  const ServerOptions options;
  const Handler handler;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> busy{0};  // requests being handled or answered
  std::atomic<uint64_t> body_bytes{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable threads_done;
  int threads_running = 0;
  std::condition_variable admission;
  int runnable_target = 2;
  // Changed under `mu` (the admission waits on them); read without it after each handler.
  std::atomic<int> active{0};   // threads admitted to run the I/O context
  std::atomic<int> blocked{0};  // of those, inside a blocking call
  std::unordered_map<LiveConnection*, std::weak_ptr<LiveConnection>> live;
  SourceLimit sources{options.max_connections_per_source, options.unlimited_source};

  boost::asio::io_context ioc;
  // The acceptor and its retry timer are used on this strand only: accepting and Stop's close.
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand{boost::asio::make_strand(ioc)};
  boost::asio::ip::tcp::acceptor acceptor{accept_strand};
  boost::asio::steady_timer accept_retry{accept_strand};
  std::chrono::steady_clock::time_point last_accept_failure_log{};  // used by the accepting handler only
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

}  // namespace qpm::http
