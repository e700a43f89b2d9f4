// The HTTP core beyond plain answers, over real sockets: streamed answers, WebSocket upgrades,
// the limits on connections and body bytes, answers that cannot be written, and a bounded stop.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/envelope.h"
#include "http/router.h"
#include "http/server.h"
#include "http/websocket.h"
#include "integration/http_client.h"
#include "integration/later_stream.h"
#include "integration/wait.h"
#include "base/blocking.h"

namespace qpm::http {
namespace {
using testing_support::Request;
using testing_support::SendRaw;
using testing_support::StreamLater;

// A connected socket to "ip:port" that the test writes raw bytes to.
int Dial(const std::string& address) {
  size_t colon = address.rfind(':');
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address(address.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  return s.release();
}

class HttpCoreTest : public testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    if (options.worker_threads == ServerOptions{}.worker_threads) options.worker_threads = 4;
    options.read_timeout = std::chrono::seconds(1);
    server_ = std::make_unique<Server>(options, [this](Context& c) { router_.Serve(c); });
    ASSERT_TRUE(server_->Start().ok());
    address_ = server_->BoundAddress();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::string address_;
};

TEST_F(HttpCoreTest, StreamedAnswerGoesOutInChunksWithRepeatedHeadersAndKeepsTheConnection) {
  router_.Handle("GET", "/stream", [](Context& c) {
    c.AddHeader("X-Part", "one");
    c.AddHeader("X-Part", "two");
    c.SetHeader("Content-Type", "text/plain");
    static const char* kParts[] = {"alpha,", "beta,", "gamma"};
    StreamLater(c, {200, 3, [](size_t i) { return std::string(kParts[i]); }, [](qpm::Status s) { EXPECT_TRUE(s.ok()); }});
  });
  router_.Handle("GET", "/plain", [](Context& c) { c.Data(200, "text/plain", "after"); });
  StartServer();

  std::string raw = testing_support::RawExchange(
      address_, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("X-Part: one\r\nX-Part: two\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\n6\r\nalpha,\r\n5\r\nbeta,\r\n5\r\ngamma\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.substr(raw.size() - 5), "after") << raw;

  // An HTTP/1.0 client gets the body as is, ended by the end of the connection.
  std::string old = testing_support::RawExchange(address_, "GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos) << old;
  EXPECT_EQ(old.substr(old.find("\r\n\r\n") + 4), "alpha,beta,gamma");
}

TEST_F(HttpCoreTest, AStreamedBodyKeepsToItsAnnouncedLengthAndBodilessStatuses) {
  // A handler that relays a length writes exactly that many bytes, or the connection closes
  // rather than carry a broken answer; 204 carries no body at all.
  router_.Handle("GET", "/relay", [](Context& c) {
    std::string body = c.Query("body");
    c.SetHeader("Content-Length", c.Query("length"));
    StreamLater(c, {std::stoi(c.Query("status")), 1, [body](size_t) { return body; }, {}});
  });
  router_.Handle("GET", "/plain", [](Context& c) { c.Data(200, "text/plain", "after"); });
  StartServer();
  struct Case {
    const char* query;
    const char* want_head;
    const char* want_body;  // nullptr: the connection closes without a second answer
  } cases[] = {
      {"status=200&length=5&body=hello", "HTTP/1.1 200 OK\r\n", "hello"},
      {"status=200&length=3&body=hello", "HTTP/1.1 200 OK\r\n", nullptr},
      {"status=200&length=9&body=hello", "HTTP/1.1 200 OK\r\n", nullptr},
      {"status=204&length=0&body=", "HTTP/1.1 204 No Content\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string raw = testing_support::RawExchange(
        address_, std::string("GET /relay?") + c.query +
                      " HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.rfind(c.want_head, 0), 0u) << c.query << "\n" << raw;
    size_t second = raw.find("HTTP/1.1 200 OK\r\n", 1);
    if (c.want_body) {
      ASSERT_NE(second, std::string::npos) << c.query << "\n" << raw;
      EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4, second - raw.find("\r\n\r\n") - 4), c.want_body) << c.query;
      EXPECT_EQ(raw.substr(raw.size() - 5), "after") << c.query;
    } else {
      EXPECT_EQ(raw.find("after"), std::string::npos) << c.query << "\n" << raw;
    }
  }
}

TEST_F(HttpCoreTest, StreamToAClientThatStopsReadingFailsAfterTheWriteTimeout) {
  std::promise<qpm::Status> outcome;
  router_.Handle("GET", "/flood", [&outcome](Context& c) {
    StreamLater(c, {200, 4096, [](size_t) { return std::string(1 << 16, 'x'); },  // 256 MiB at most
                    [&outcome](qpm::Status s) { outcome.set_value(s); }});
  });
  ServerOptions options;
  options.write_timeout = std::chrono::seconds(1);
  StartServer(options);

  int fd = Dial(address_);
  std::string request = "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  qpm::Status err = result.get();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("client too slow"), std::string::npos) << err.message();
  ::close(fd);
  EXPECT_EQ(Request(address_, "GET", "/other").status, 404);  // still serving
}

TEST_F(HttpCoreTest, AnAnswerThatCannotBeWrittenClosesOnlyItsConnection) {
  router_.Handle("GET", "/bad-status", [](Context& c) { c.Data(1200, "text/plain", "relayed"); });
  router_.Handle("GET", "/bad-stream", [](Context& c) { StreamLater(c, {5000, 1, [](size_t) { return "x"; }, {}}); });
  router_.Handle("GET", "/ok", [](Context& c) { c.Data(200, "text/plain", "fine"); });
  StartServer();
  for (const char* target : {"/bad-status", "/bad-stream"}) {
    EXPECT_TRUE(SendRaw(address_, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n").closed_without_answer)
        << target;
  }
  EXPECT_EQ(Request(address_, "GET", "/ok").body, "fine");
}

TEST_F(HttpCoreTest, HeldBodyBytesAreBounded) {
  router_.Handle("POST", "/upload", [](Context& c) { c.Data(200, "text/plain", std::to_string(c.Req().body.size())); });
  ServerOptions options;
  options.body_limit = 1024;
  options.max_body_bytes = 1500;
  StartServer(options);

  // One upload holds 1000 bytes of the budget while it arrives: a second of 600 is refused.
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'a');
  int slow = -1;
  auto start_slow = [&] {
    slow = Dial(address_);
    return ::send(slow, head.data(), head.size(), 0) > 0;
  };
  ASSERT_TRUE(start_slow());
  // Refused once the server has read the slow upload's head. A probe whose head the server reads
  // first holds the budget itself and the slow upload is the one refused: it starts again then.
  int refused = 0;
  testing_support::WaitFor([&] {
    char byte;
    if (::recv(slow, &byte, 1, MSG_DONTWAIT) >= 0) {
      ::close(slow);
      if (!start_slow()) return false;
    }
    refused = Request(address_, "POST", "/upload", std::string(600, 'b')).status;
    return refused == 503;
  });
  EXPECT_EQ(refused, 503);
  auto small = Request(address_, "POST", "/upload", std::string(400, 'c'));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "400");
  ::close(slow);
}

TEST_F(HttpCoreTest, ConnectionsAreBounded) {
  router_.Handle("GET", "/ok", [](Context& c) { c.Data(200, "text/plain", "fine"); });
  ServerOptions options;
  options.max_connections = 2;
  StartServer(options);
  int idle1 = Dial(address_), idle2 = Dial(address_);
  // Refused once the server has accepted both.
  testing_support::RawResponse busy;
  testing_support::WaitFor([&] {
    busy = Request(address_, "GET", "/ok");
    return busy.status == 503;
  });
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "service busy");
  ::close(idle1);
  ::close(idle2);
  // Once a place is free again, requests are served.
  int status = 0;
  testing_support::WaitFor([&] {
    status = Request(address_, "GET", "/ok").status;
    return status == 200;
  });
  EXPECT_EQ(status, 200);
}

TEST_F(HttpCoreTest, AHandlerInABlockingCallLendsItsPlaceSoOthersAreServed) {
  // One thread runs at a time; the slow handler's blocking call lets a spare thread serve.
  std::promise<void> entered;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  router_.Handle("GET", "/slow", [&entered, released](Context& c) {
    base::BlockingScope blocking;  // as a database statement or a remote call marks itself
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));
    c.Data(200, "text/plain", "slow");
  });
  router_.Handle("GET", "/fast", [](Context& c) { c.Data(200, "text/plain", "fast"); });
  ServerOptions options;
  options.worker_threads = 3;
  options.io_threads = 1;
  StartServer(options);

  auto slow = std::async(std::launch::async, [this] { return Request(address_, "GET", "/slow"); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(address_, "GET", "/fast").body, "fast");
  release->set_value();
  EXPECT_EQ(slow.get().body, "slow");
}

// A WebSocket client on a thread of its own.
class TestWebSocketClient {
 public:
  explicit TestWebSocketClient(const std::string& address, const std::string& target = "/ws") : ws_(io_) {
    size_t colon = address.rfind(':');
    boost::asio::ip::tcp::resolver resolver(io_);
    auto results = resolver.resolve(address.substr(0, colon), address.substr(colon + 1));
    boost::asio::connect(boost::beast::get_lowest_layer(ws_), results);
    ws_.handshake(address, target);
  }
  void Write(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  // The next message, or the error text once the server has closed.
  std::string Read(bool* binary = nullptr) {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return "error: " + ec.message();
    if (binary) *binary = ws_.got_binary();
    return boost::beast::buffers_to_string(buffer.data());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

TEST_F(HttpCoreTest, WebSocketLeavesTheRequestLoopEchoesAndClosesOnStop) {
  std::atomic<int> closed{0};
  router_.Handle("GET", "/ws", [&closed](Context& c) {
    c.AcceptWebSocket({}, [&closed](std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start(
          [weak](std::string_view payload, bool) {
            if (auto self = weak.lock()) self->Send("echo:" + std::string(payload), true);
          },
          [&closed, ws] { closed.fetch_add(1); });  // the session lives until it has closed
    });
  });
  StartServer();

  EXPECT_EQ(Request(address_, "GET", "/ws").status, 400);  // not an upgrade request

  TestWebSocketClient client(address_);
  client.Write("ls");
  bool binary = false;
  EXPECT_EQ(client.Read(&binary), "echo:ls");
  EXPECT_TRUE(binary);
  // Quiet for longer than the request read timeout: still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.Write("again");
  EXPECT_EQ(client.Read(), "echo:again");

  // The client keeps reading, as browsers do, and so answers the server's close frame.
  auto last = std::async(std::launch::async, [&client] { return client.Read(); });
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(last.get().rfind("error: ", 0), 0u);
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(HttpCoreTest, FlushWaitsForQueuedMessagesAndFailsOnceClosed) {
  std::promise<std::shared_ptr<WebSocket>> opened;
  router_.Handle("GET", "/ws", [&opened](Context& c) {
    c.AcceptWebSocket({}, [&opened](std::shared_ptr<WebSocket> ws) {
      ws->Start([](std::string_view, bool) {}, [] {});
      opened.set_value(ws);
    });
  });
  StartServer();
  TestWebSocketClient client(address_);
  std::shared_ptr<WebSocket> ws = opened.get_future().get();
  for (int i = 0; i < 3; ++i) ws->Send("m" + std::to_string(i), false);
  EXPECT_TRUE(ws->Flush(std::chrono::seconds(5)).ok());
  EXPECT_EQ(ws->QueuedBytes(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Read(), "m" + std::to_string(i));
  ws->Close();
  EXPECT_EQ(client.Read().rfind("error: ", 0), 0u);
  testing_support::WaitFor([&ws] { return !ws->IsOpen(); });
  EXPECT_FALSE(ws->IsOpen());
  ws->Send("late", false);
  EXPECT_EQ(ws->QueuedBytes(), 0u);
}

// Sessions that hold themselves until they close (as the terminal's do) are all let go once the
// server has stopped: none stays queued in the stopped server, holding it in turn.
TEST_F(HttpCoreTest, AStoppedServerLetsGoOfEveryWebSocket) {
  std::mutex mu;
  std::vector<std::weak_ptr<WebSocket>> opened;
  router_.Handle("GET", "/ws", [&](Context& c) {
    c.AcceptWebSocket({}, [&](std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start(
          [weak](std::string_view payload, bool) {
            if (auto self = weak.lock()) self->Send(std::string(payload), false);
          },
          [ws] {});
      std::lock_guard<std::mutex> lock(mu);
      opened.push_back(ws);
    });
  });
  StartServer();

  // Half the clients leave just before the stop; the other half stay, reading, and so answer the
  // server's close frame while their sessions still wait for a message.
  constexpr int kClients = 32;
  std::vector<std::unique_ptr<TestWebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestWebSocketClient>(address_));
    clients.back()->Write("hi");
    ASSERT_EQ(clients.back()->Read(), "hi");
  }
  clients.resize(kClients / 2);
  std::vector<std::future<std::string>> last;
  for (auto& client : clients) {
    last.push_back(std::async(std::launch::async, [&client] { return client->Read(); }));
  }
  server_->Stop();
  for (auto& read : last) EXPECT_EQ(read.get().rfind("error: ", 0), 0u);
  server_.reset();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(opened.size(), static_cast<size_t>(kClients));
  for (const auto& weak : opened) EXPECT_TRUE(weak.expired());
}

// A message beyond the limit: dropped and reported when the route asks for it, the connection
// goes on; without the handler it ends the connection.
TEST_F(HttpCoreTest, AnOversizedMessageIsReportedWithoutEndingTheConnection) {
  router_.Handle("GET", "/ws", [](Context& c) {
    WebSocketOptions options;
    options.max_message_size = 100;
    const bool report = c.Query("report") == "1";
    c.AcceptWebSocket(options, [report](std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      WebSocket::OversizedHandler oversized;
      if (report) {
        oversized = [weak](uint64_t size) {
          if (auto self = weak.lock()) self->Send("too big:" + std::to_string(size), false);
        };
      }
      ws->Start(
          [weak](std::string_view payload, bool) {
            if (auto self = weak.lock()) self->Send("echo:" + std::string(payload), false);
          },
          [ws] {}, oversized);
    });
  });
  StartServer();

  TestWebSocketClient reported(address_, "/ws?report=1");
  reported.Write(std::string(100, 'a'));
  EXPECT_EQ(reported.Read(), "echo:" + std::string(100, 'a'));
  reported.Write(std::string(300 * 1024, 'b'));  // many reads' worth
  EXPECT_EQ(reported.Read(), "too big:" + std::to_string(300 * 1024));
  reported.Write("after");
  EXPECT_EQ(reported.Read(), "echo:after");

  TestWebSocketClient ended(address_, "/ws");
  ended.Write(std::string(101, 'c'));
  EXPECT_EQ(ended.Read().rfind("error: ", 0), 0u);
}

// With an idle limit the server pings: a client that reads answers and stays, one that has stopped
// reading (a browser gone without a close) is ended.
TEST_F(HttpCoreTest, PingsEndOnlyTheConnectionThatNoLongerAnswers) {
  std::atomic<int> closed{0};
  std::promise<std::shared_ptr<WebSocket>> first;
  std::atomic<bool> first_taken{false};
  router_.Handle("GET", "/ws", [&](Context& c) {
    WebSocketOptions options;
    options.idle_timeout = std::chrono::seconds(1);
    c.AcceptWebSocket(options, [&](std::shared_ptr<WebSocket> ws) {
      ws->Start([](std::string_view, bool) {}, [&closed, ws] { closed.fetch_add(1); });
      if (!first_taken.exchange(true)) first.set_value(ws);
    });
  });
  StartServer();

  TestWebSocketClient answering(address_);
  std::shared_ptr<WebSocket> answering_side = first.get_future().get();
  auto answered = std::async(std::launch::async, [&answering] { return answering.Read(); });
  TestWebSocketClient silent(address_);  // never reads, so never answers a ping
  testing_support::WaitFor([&closed] { return closed.load() == 1; }, std::chrono::seconds(10));
  EXPECT_EQ(closed.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // quiet for more idle limits
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(answering_side->IsOpen());
  answering_side->Send("still here", false);
  EXPECT_EQ(answered.get(), "still here");
  server_->Stop();  // the closed handler of the open connection counts into this test's locals
}

TEST(ServerStopDeadline, AHandlerThatOverrunsDoesNotHoldTheStop) {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.stop_timeout = std::chrono::milliseconds(300);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto server = std::make_unique<Server>(o, [released, entered](Context& c) {
    entered->set_value();
    released.wait_for(std::chrono::seconds(10));
    c.Data(200, "text/plain", "late");
  });
  ASSERT_TRUE(server->Start().ok());
  std::string address = server->BoundAddress();
  std::thread client([address] { SendRaw(address, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 15000); });
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release->set_value();
  client.join();
}

}  // namespace
}  // namespace qpm::http
