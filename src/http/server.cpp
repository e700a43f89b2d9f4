#include "http/server.h"

#include "utils/host_port.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qpm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::thread_pool workers;
  std::vector<std::thread> io_threads;
  std::atomic<size_t> pending{0};  // requests queued for or running on a worker
  std::atomic<size_t> writing{0};  // answers handed back to the I/O side and not yet started
  std::atomic<size_t> sending{0};  // answers being written
  std::atomic<bool> stopped{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  Impl(ServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), workers(static_cast<size_t>(std::max(1, options.worker_threads))) {}

  void Accept();
};

namespace {

Response PlainResponse(int status, const char* text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = text;
  return r;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ip_ = endpoint.address().to_string();
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(server_.options.header_limit);
    stream_.expires_after(server_.options.read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::body_limit) return Send(PlainResponse(413, "request body too large"), false, 11);
    if (ec == bhttp::error::header_limit) return Send(PlainResponse(431, "request header fields too large"), false, 11);
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Send(PlainResponse(400, "bad request"), false, 11);
    }
    if (ec) return Close();

    bhttp::request<bhttp::string_body> req = parser_->release();
    bool keep_alive = req.keep_alive();
    unsigned version = req.version();
    head_ = req.method() == bhttp::verb::head;
    if (server_.stopped) return Close();  // shutting down: no new work
    std::optional<Request> request = Convert(req);
    if (!request) return Send(PlainResponse(400, "bad request"), false, version);
    if (server_.pending.fetch_add(1) >= server_.options.max_pending) {
      server_.pending.fetch_sub(1);
      return Send(PlainResponse(503, "service busy"), keep_alive, version);
    }
    asio::post(server_.workers, [self = shared_from_this(), r = std::move(*request), keep_alive, version]() mutable {
      Context c(std::move(r));
      self->server_.handler(c);
      Response response = c.TakeResponse();
      self->server_.writing.fetch_add(1);
      self->server_.pending.fetch_sub(1);
      asio::post(self->stream_.get_executor(), [self, response = std::move(response), keep_alive, version]() mutable {
        self->server_.writing.fetch_sub(1);
        self->Send(std::move(response), keep_alive, version);
      });
    });
  }

  std::optional<Request> Convert(bhttp::request<bhttp::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    size_t q = r.target.find('?');
    std::optional<std::string> path = Unescape(std::string_view(r.target).substr(0, q), false);
    if (!path) return std::nullopt;
    r.path = std::move(*path);
    if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(req.body());
    r.remote_ip = remote_ip_;
    return r;
  }

  void Send(Response response, bool keep_alive, unsigned version) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(response.status));
    for (auto& [k, v] : response.headers) res->set(k, v);
    res->body() = std::move(response.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    if (head_) {
      // The head of a HEAD answer announces the length the body would have, and no body follows.
      auto length = res->body().size();
      res->body().clear();
      res->content_length(length);
    }
    stream_.expires_after(server_.options.write_timeout);
    server_.sending.fetch_add(1);
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                         self->server_.sending.fetch_sub(1);
                         if (ec || !res->keep_alive() || self->server_.stopped) return self->Close();
                         self->Read();
                       });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_ip_;
  bool head_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->Start();
      return Accept();
    }
    // Out of descriptors or similar: try again a little later rather than spinning.
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](beast::error_code) {
      if (!stopped) Accept();
    });
  });
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  std::string host, port;
  if (!utils::SplitHostPort(impl_->options.address, host, port)) {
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
  for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i) {
    impl_->io_threads.emplace_back([this] { impl_->ioc.run(); });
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

// Stops accepting and starting requests, lets the running handlers finish and their answers go
// out (for a few seconds at most), then stops the I/O threads.
void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->accept_retry.cancel();
  });
  impl_->workers.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((impl_->pending > 0 || impl_->writing > 0 || impl_->sending > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qpm::http
