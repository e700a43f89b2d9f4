// The HTTP layer end to end over real sockets, with the service's router: routing, middlewares,
// envelope, limits.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "http/envelope.h"
#include "api/router.h"
#include "http/server.h"
#include "integration/http_client.h"
#include "logger/logger.h"

namespace qpm::http {
namespace {
namespace fs = std::filesystem;
using testing_support::Request;
using testing_support::SendRaw;

// Drives a server on a loopback socket and judges it by the replies and by the log file. The
// fixture configures logging first, then builds a router whose handlers each bring out one
// behaviour, then starts the server around that router; teardown stops the server before the
// logger is reset. A fixture test sends requests to the bound address, checks status, headers and
// body, and in several cases reads the log back afterwards. The stop test stands apart: it builds
// its own server and hands it a bare handler without a router.
const std::string kApi = api::kApiPrefix;

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart, but tests within one process share the name,
    // so a leftover from an earlier test is removed before logging starts.
    log_file_ = fs::temp_directory_path() / ("qpm-http-" + std::to_string(::getpid()) + ".log");
    fs::remove(log_file_);
    config::RemoteConfig conf;
    // Debug level is needed because the per-request line is written at that level;
    // RequestLogSkipsSuccessfulTargetPollsAndFlagsServerErrors looks for it.
    conf.log.level = "debug";
    conf.log.driver = "file";
    conf.log.path = log_file_.string();
    ASSERT_TRUE(logger::ConfigureLogging(conf).ok());

    router_ = api::MakeRouter();
    Router::Group api = router_->MakeGroup(kApi);
    api.GET("/ok", [](Context& c) { Success(c, ordered_json{{"q", c.Query("q")}}, "获取成功"); });
    api.GET("/monitor/targets", [](Context& c) {
      // Any non-empty fail parameter turns the answer into a 500, so one path can show both the
      // poll that the request log leaves out and the one it must keep.
      int status = c.Query("fail").empty() ? 200 : 500;
      c.Data(status, kJsonContentType, "[]");
    });
    api.GET("/busy", [](Context& c) { c.Data(503, "text/plain", "busy"); });
    api.GET("/client", [](Context& c) { Success(c, c.ClientIP(), ""); });
    // The exception leaves the handler uncaught, which is what sets off the recovery that answers
    // 500 and logs the request details.
    api.GET("/throw", [](Context&) -> void { throw std::runtime_error("handler exploded"); });
    api.POST("/bind", [](Context& c) {
      nlohmann::json body;
      if (Status err = BindJSONValue(c, body); !err.ok()) return Fail(c, nullptr, err.message());
      Success(c, nullptr, "绑定成功");
    });

    ServerOptions options;
    // Port 0 lets the system choose a free port, so the real address is known only after Start and
    // is read from BoundAddress below.
    options.address = "127.0.0.1:0";
    options.worker_threads = 4;
    // Both limits are far below the 4096 bytes that the oversize test sends, and still leave room
    // for the ordinary requests of the other tests.
    options.body_limit = 1024;
    options.header_limit = 2048;
    options.read_timeout = std::chrono::seconds(1);
    // The handler reaches the router through this fixture, so router_ has to stay alive as long as
    // the server can run a request. It is declared before server_ and is therefore destroyed after
    // it.
    server_ = std::make_unique<Server>(options, [this](Context& c) { router_->Serve(c); });
    ASSERT_TRUE(server_->Start().ok());
    address_ = server_->BoundAddress();
  }

  void TearDown() override {
    // Stopping comes first because a request still running could otherwise write to the log while
    // the logger is being reset and its file removed.
    server_->Stop();
    logger::ResetForTest();
    fs::remove(log_file_);
  }

  // Reads the whole file afresh on each call. The tests call it straight after an answer arrives,
  // without waiting, so they count on the log lines being in the file before the client has its
  // reply.
  std::string Log() const {
    std::ifstream in(log_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path log_file_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::string address_;
};

TEST_F(HttpServerTest, RoutesExactPathsAndAnswersEverythingElseWith404) {
  // A null body or location means that the field is not checked, while an empty body is checked to
  // be empty. The 301 row leaves its body open; the 307 row demands none.
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"GET", kApi + "/ok?q=a%20b", 200, R"({"code":200,"data":{"q":"a b"},"msg":"获取成功"})", nullptr},
      {"POST", kApi + "/ok", 404, "404 page not found", nullptr},
      {"GET", kApi + "/nothing", 404, "404 page not found", nullptr},
      {"GET", "/", 404, "404 page not found", nullptr},
      {"GET", kApi + "/ok/?q=1", 301, nullptr, "/api/quor-plugin-monitor/ok"},  // the query is not echoed
      {"POST", kApi + "/bind/", 307, "", "/api/quor-plugin-monitor/bind"},
      {"GET", kApi + "/bind/", 404, "404 page not found", nullptr},
  };
  // A trailing slash redirects only if the path without it has a route for the same method: GET
  // /ok/ gives 301 and POST /bind/ gives 307, which makes the client repeat the POST, but GET
  // /bind/ finds only a POST route and gives 404.
  for (const auto& c : cases) {
    auto r = Request(address_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (c.location) {
      EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
    // Redirects yield null here and skip the content type check; the 404 and 200 rows are compared
    // in full, charset included.
    const char* type = c.status == 404 ? "text/plain" : c.status == 200 ? "application/json; charset=utf-8" : nullptr;
    if (type) {
      EXPECT_EQ(r.headers["content-type"], type) << c.target;
    }
  }
  // The search stops at the latency label because the measured time differs from run to run.
  EXPECT_NE(Log().find("msg=\"status_code:404 latency_time:"), std::string::npos);
}

TEST_F(HttpServerTest, UndecodableBodyAnswers400WithTheFailureEnvelopeAndIsLogged) {
  auto r = Request(address_, "POST", kApi + "/bind", "{not json");
  EXPECT_EQ(r.status, 400);
  // The parser's wording is left open and need only be non-empty; the envelope around it is fixed,
  // with a null data field and the code repeating the HTTP status.
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"code":400,"data":null,"msg":".+"\})"))) << r.body;
  auto empty = Request(address_, "POST", kApi + "/bind", "");
  EXPECT_EQ(empty.body, R"({"code":400,"data":null,"msg":"empty JSON text"})");
  // A number beyond what a double holds is bad input like any other, not a server failure.
  auto huge = Request(address_, "POST", kApi + "/bind", R"({"threshold":1e999})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_TRUE(std::regex_match(huge.body, std::regex(R"(\{"code":400,"data":null,"msg":".*1e999.*"\})"))) << huge.body;
  auto good = Request(address_, "POST", kApi + "/bind", R"({"a":1})");
  EXPECT_EQ(good.status, 200);

  std::string log = Log();
  // A failed request is logged as a heading that names method and path, followed by an entry for
  // the error. The newline in the search pins the end of the entry, so extra text after the colon
  // would fail.
  EXPECT_NE(log.find("level=error msg=\"Request errors for POST /api/quor-plugin-monitor/bind:\"\n"), std::string::npos);
  EXPECT_NE(log.find("level=error msg=\"  - empty JSON text\"\n"), std::string::npos);
}

TEST_F(HttpServerTest, RecoveryAnswers500AndLogsMaskedRequestDetails) {
  // The msg parameter and three of the headers carry values that must not reach the log; x=1 and
  // the User-Agent must still be readable there. Header names are logged with capitals after each
  // hyphen, so authToken shows up as Authtoken.
  auto r = Request(address_, "GET", kApi + "/throw?msg=c2VjcmV0&x=1", "",
                   "authToken: tok-123\r\nCookie: sid=abc\r\nx-quor-peer-secret: peer-s3cret-77\r\nUser-Agent: test\r\n");
  EXPECT_EQ(r.status, 500);
  // This body differs from the envelope that Fail writes: it has error and message fields and no
  // data or msg.
  EXPECT_EQ(r.body, R"({"code":500,"error":"服务内部错误，请查看日志获取详细信息","message":"Internal Server Error"})");

  std::string log = Log();
  EXPECT_NE(log.find("msg=\"PANIC recovered: handler exploded\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Request URI: /api/quor-plugin-monitor/throw?msg=***&x=1\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Request Method: GET\""), std::string::npos);
  EXPECT_NE(log.find("Authtoken:[***]"), std::string::npos);
  EXPECT_NE(log.find("Cookie:[***]"), std::string::npos);
  EXPECT_NE(log.find("X-Quor-Peer-Secret:[***]"), std::string::npos);
  EXPECT_NE(log.find("User-Agent:[test]"), std::string::npos);
  // The search is for a backslash followed by the letter n, not a line break: the trace's line
  // breaks are escaped, which keeps the entry on one line.
  EXPECT_NE(log.find("msg=\"Stack trace: \\n"), std::string::npos);
  // The whole log is searched, so a value that leaked through some other entry, the trace
  // included, would also fail the test.
  for (const char* secret : {"tok-123", "sid=abc", "c2VjcmV0", "peer-s3cret-77"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The failure passes through the request logger, which writes nothing for it.
  EXPECT_EQ(log.find("status_code:500"), std::string::npos);
  // Both spellings are checked because the debug entry writes status_code with a colon and the
  // error entry writes it with an equals sign.
  EXPECT_EQ(log.find("status_code=500"), std::string::npos);
}

TEST_F(HttpServerTest, RequestLogSkipsSuccessfulTargetPollsAndFlagsServerErrors) {
  EXPECT_EQ(Request(address_, "GET", kApi + "/monitor/targets").status, 200);
  EXPECT_EQ(Request(address_, "GET", kApi + "/busy").status, 503);
  EXPECT_EQ(Request(address_, "GET", kApi + "/monitor/targets?fail=1").status, 500);
  std::string log = Log();
  // The closing quote matters: without it the search would also match the failing poll, whose
  // logged URI continues with ?fail=1.
  EXPECT_EQ(log.find("req_uri:/api/quor-plugin-monitor/monitor/targets\""), std::string::npos);
  // A 5xx answer leaves two entries, this one at error level and the usual one at debug level, so
  // /busy must match both patterns.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(level=error msg="Internal Server Error: status_code=503 latency_time=[0-9.]+(ns|µs|ms|s) client_ip=127\.0\.0\.1 req_method=GET req_uri:/api/quor-plugin-monitor/busy")")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(level=debug msg="status_code:503 latency_time:[0-9.]+(ns|µs|ms|s) client_ip:127\.0\.0\.1 req_method:GET req_uri:/api/quor-plugin-monitor/busy")")));
  EXPECT_NE(log.find("status_code=500"), std::string::npos);
  EXPECT_NE(log.find("req_uri:/api/quor-plugin-monitor/monitor/targets?fail=1\""), std::string::npos);
}

TEST_F(HttpServerTest, ClientAddressHonoursForwardingHeaders) {
  struct Case {
    const char* headers;
    const char* ip;
  } cases[] = {
      {"", "127.0.0.1"},
      {"X-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n", "10.1.1.1"},
      {"X-Forwarded-For: junk\r\nX-Real-IP: 10.3.3.3\r\n", "10.3.3.3"},
      {"X-Real-IP: nope\r\n", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto r = Request(address_, "GET", kApi + "/client", "", c.headers);
    EXPECT_EQ(r.body, std::string(R"({"code":200,"data":")") + c.ip + R"(","msg":""})") << c.headers;
  }
}

TEST_F(HttpServerTest, OversizedAndSlowRequestsAreRefusedWithoutHarm) {
  auto big_body = Request(address_, "POST", kApi + "/bind", std::string(4096, 'x'));
  EXPECT_EQ(big_body.status, 413);
  auto big_head = Request(address_, "GET", kApi + "/ok", "", "X-Big: " + std::string(4096, 'h') + "\r\n");
  EXPECT_EQ(big_head.status, 431);
  auto garbage = SendRaw(address_, "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  // A client that never finishes its request is disconnected after the read timeout.
  auto start = std::chrono::steady_clock::now();
  // The blank line that would end the head is left out, so the server keeps waiting. Its read
  // timeout is one second, and the four-second bound below leaves slack for a busy machine.
  auto slow = SendRaw(address_, "GET " + kApi + "/ok HTTP/1.1\r\nHost: x\r\n", 5000);
  EXPECT_TRUE(slow.closed_without_answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // An ordinary request must still succeed after the four bad ones, which shows that none of them
  // took the server down.
  EXPECT_EQ(Request(address_, "GET", kApi + "/ok").status, 200);
}

TEST_F(HttpServerTest, HeadAnswersCarryNoBody) {
  std::string raw = testing_support::RawExchange(
      address_, "HEAD " + kApi + "/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
  // 18 is the length of "404 page not found": HEAD announces the size that a GET would have had,
  // although the body itself is held back.
  EXPECT_NE(raw.find("Content-Length: 18\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4) << raw;  // nothing after the head
}

TEST(ServerStop, RunningRequestsStillGetTheirAnswer) {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  std::promise<void> entered;
  Server server(o, [&entered](Context& c) {
    // A promise can be set only once, so this handler can serve a single request; a second would
    // throw here.
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // still running when the stop begins
    c.Data(200, "text/plain", "done");
  });
  ASSERT_TRUE(server.Start().ok());
  std::string address = server.BoundAddress();
  testing_support::RawResponse answer;
  std::thread client([&] { answer = Request(address, "GET", "/slow"); });
  // Stop must not begin before the handler is running, or the test would say nothing about running
  // requests. The limit turns a request that never arrives into a failure instead of a hang.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  server.Stop();
  // The client thread writes answer, so it has to be joined before the checks below read it.
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  EXPECT_FALSE(testing_support::ProbeOpen(address));
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Each request goes out only once the answer before it has been read whole, on the connection
  // the first one opened; the last asks for the connection to end.
  struct Case {
    std::string request;
    const char* body;
    bool last;
  } cases[] = {
      {"GET " + kApi + "/ok?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", R"({"code":200,"data":{"q":"1"},"msg":"获取成功"})", false},
      {"POST " + kApi + "/bind HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
       R"({"code":200,"data":null,"msg":"绑定成功"})", false},
      {"GET " + kApi + "/ok?q=3 HTTP/1.1\r\nHost: x\r\n\r\n", R"({"code":200,"data":{"q":"3"},"msg":"获取成功"})", false},
      {"GET " + kApi + "/ok?q=4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       R"({"code":200,"data":{"q":"4"},"msg":"获取成功"})", true},
  };
  testing_support::RawConnection connection(address_);
  for (const auto& c : cases) {
    auto r = connection.Exchange(c.request);
    // Ends the test at once, since the remaining requests need the same connection.
    ASSERT_FALSE(r.closed_without_answer) << "no answer on the kept connection to " << c.request;
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    // The server announces the end of the connection only when asked for it.
    EXPECT_EQ(r.headers["connection"] == "close", c.last) << c.request << r.headers["connection"];
  }
}

}  // namespace
}  // namespace qpm::http
