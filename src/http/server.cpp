#include "http/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <poll.h>

#include <fmt/format.h>

#include "http/beast_names.h"
#include "http/server_impl.h"
#include "http/session.h"
#include "logger/logger.h"
#include "base/host_port.h"
#include "base/blocking.h"
#include "base/text.h"

namespace qpm::http {

namespace {

constexpr int kAcceptBatch = 64;  // connections taken at once beyond the one accepted

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\nservice busy";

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

void Server::Impl::Admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  SourceLimit::Place place;
  if (!sources.TryTake(peer.address(), place)) {
    // Past its address's share: closed without an answer, which would only cost more.
    if (options.connection_metrics) options.connection_metrics->over_source_limit.Add();
    socket.close(ec);
    return;
  }
  if (connections.load() >= options.max_connections) {
    if (options.connection_metrics) options.connection_metrics->over_connection_limit.Add();
    // Too many connections: a short refusal, written without a session.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*s, asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), [s](beast::error_code, size_t) {
      beast::error_code ignored;
      s->shutdown(tcp::socket::shutdown_send, ignored);
      s->close(ignored);
    });
    return;
  }
  try {
    StartSession(std::move(socket), std::move(place), *this);
  } catch (const std::exception& e) {
    logger::Error("http: cannot serve a new connection: {}", e.what());
  }
}

// Each turn takes every connection already waiting (up to a batch), not one: under load the
// accept waits behind the requests queued before it, and connecting clients would otherwise
// wait a turn each.
void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      Admit(std::move(socket));
      for (int more = 0; more < kAcceptBatch && !stopped; ++more) {
        tcp::socket next(asio::make_strand(ioc));
        beast::error_code next_ec;
        acceptor.accept(next, next_ec);  // the acceptor does not block: would_block ends the batch
        if (next_ec) break;
        Admit(std::move(next));
      }
      return Accept();
    }
    // Out of descriptors or similar: try again a little later rather than spinning, and say so
    // once in a while; the connections already open go on being served.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_accept_failure_log >= std::chrono::seconds(10)) {
      last_accept_failure_log = now;
      logger::Error("http: cannot accept connections ({}), trying again", ec.message());
    }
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
  if (!base::SplitHostAndPort(impl_->options.address, host, port)) {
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
  if (!ec) impl_->acceptor.non_blocking(true, ec);
  if (ec) return UnavailableError("listen tcp " + impl_->options.address + ": " + ec.message());

  impl_->work.emplace(impl_->ioc.get_executor());
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->Accept(); });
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
  return base::JoinHostAndPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

void Server::Stop() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  {
    std::lock_guard<std::mutex> lock(s.mu);  // no connection registers after this
    if (s.stopped.exchange(true)) return;
  }
  auto deadline = std::chrono::steady_clock::now() + s.options.stop_timeout;
  asio::post(s.accept_strand, [&s] {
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
  // Polls until `done` or `until`, whichever comes first.
  auto wait_for = [](auto done, std::chrono::steady_clock::time_point until) {
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  constexpr auto kMoment = std::chrono::milliseconds(200);
  // Idle connections close now, WebSockets after their close handshake; running requests
  // finish and answer first, then close too.
  close_all(false);
  wait_for([&s] { return s.busy == 0 && s.connections == 0; }, deadline);
  // Time is up: whatever is still open ends now, WebSockets with their closed handlers.
  close_all(true);
  wait_for([&s] { return s.connections == 0; }, std::chrono::steady_clock::now() + kMoment);
  // The closes leave completions queued (a read cut short), each holding its session, and a
  // WebSocket session holds the server's state: left in a stopped context they would keep both
  // alive for good. Without the work guard the threads run them out and the context stops by
  // itself; only what is still pending after a moment is cut off.
  s.work.reset();
  wait_for([&s] { return s.ioc.stopped(); }, std::chrono::steady_clock::now() + kMoment);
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
