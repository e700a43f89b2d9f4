// Outgoing HTTP calls (libcurl) against an in-process server: what is refused before sending, and
// how far a reply body may grow.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "http/server.h"
#include "httpclient/http_client.h"
#include "integration/later_stream.h"

namespace qpm::httpclient {
namespace {
using namespace std::chrono_literals;

class OutgoingHttpTest : public testing::Test {
 protected:
  void Serve(http::Handler handler) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.worker_threads = 2;
    server_ = std::make_unique<http::Server>(o, std::move(handler));
    ASSERT_TRUE(server_->Start().ok());
    base_ = "http://" + server_->BoundAddress();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// A header that would end its line early would let the caller's input write further headers (or
// a second request) onto the wire; NUL would cut the value short without a word.
TEST_F(OutgoingHttpTest, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
  std::atomic<int> received{0};
  std::mutex mu;
  std::string token_seen;
  Serve([&](http::Context& c) {
    ++received;
    std::lock_guard<std::mutex> lock(mu);
    token_seen = c.GetHeader("AuthToken");
    c.Data(200, "text/plain", "ok");
  });
  const std::string nul(1, '\0');
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"AuthToken", "t\r\nX-Injected: 1", R"(header "AuthToken": the value holds CR, LF or NUL)"},
      {"AuthToken", "t\nX-Injected: 1", R"(header "AuthToken": the value holds CR, LF or NUL)"},
      {"AuthToken", "t\r", R"(header "AuthToken": the value holds CR, LF or NUL)"},
      {"AuthToken", "t" + nul + "rest", R"(header "AuthToken": the value holds CR, LF or NUL)"},
      {"X-A\r\nX-Injected", "1", "a header name holds CR, LF or NUL"},
      {"X-A" + nul, "1", "a header name holds CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = base_ + "/path?token=secret";
    req.headers = {{"Accept", "text/plain"}, {c.name, c.value}};
    EXPECT_EQ(Do(req).status(), InvalidInputError("GET " + base_ + "/path: " + c.error)) << c.name << c.value;
  }
  EXPECT_EQ(received.load(), 0);  // nothing reached the server

  Request good;
  good.url = base_ + "/path";
  good.headers = {{"AuthToken", "t \tx"}};
  auto reply = Do(good);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(received.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(token_seen, "t \tx");
}

// A reply body beyond the request's cap fails the call and ends the transfer, whether the server
// announced its length or streams without one; a caller that judges by the status alone has the
// rest read and dropped, and the call stands.
TEST_F(OutgoingHttpTest, ReplyBodiesAreCapped) {
  static constexpr size_t kChunk = 64 << 10;
  std::atomic<size_t> streamed{0};
  Serve([&](http::Context& c) {
    size_t size = std::stoul(c.Query("size"));
    if (c.Query("stream").empty()) return c.Data(200, "application/octet-stream", std::string(size, 'b'));
    testing_support::StreamLater(c, {200, (size + kChunk - 1) / kChunk, [&streamed](size_t) {
                                       streamed += kChunk;
                                       return std::string(kChunk, 's');
                                     }, {}});
  });
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    size_t size;
    bool stream;
    size_t cap;
    bool ok;
    bool drop = false;
  } cases[] = {
      {kMiB, false, kMiB, true},         {kMiB + 1, false, kMiB, false},  {64 * kMiB, false, kMiB, false},
      {kMiB, true, kMiB, true},          {256 * kMiB, true, kMiB, false}, {kMiB, false, kMiB, true, true},
      {8 * kMiB, false, kMiB, true, true}, {8 * kMiB, true, kMiB, true, true},
  };
  for (const auto& c : cases) {
    streamed = 0;
    Request req;
    req.url = base_ + "/body?size=" + std::to_string(c.size) + (c.stream ? "&stream=1" : "");
    req.max_body_bytes = c.cap;
    req.drop_excess_body = c.drop;
    req.timeout = 30s;
    auto start = std::chrono::steady_clock::now();
    auto reply = Do(req);
    auto took = std::chrono::steady_clock::now() - start;
    std::string what = std::to_string(c.size) + (c.stream ? " streamed" : "") + (c.drop ? " dropped" : "");
    if (c.ok) {
      ASSERT_TRUE(reply.ok()) << what << ": " << reply.status().message();
      EXPECT_EQ(reply->status, 200) << what;
      EXPECT_EQ(reply->body.size(), std::min(c.size, c.cap)) << what;
      EXPECT_EQ(reply->body_cut, c.size > c.cap) << what;
      if (c.drop && c.stream) {
        EXPECT_EQ(streamed.load(), c.size) << what;  // read to its end
      }
      continue;
    }
    EXPECT_EQ(reply.status(), UnavailableError("GET " + base_ + "/body: the reply body is larger than " +
                                               std::to_string(c.cap) + " bytes"))
        << what;
    EXPECT_LT(took, 10s) << what;
    if (c.stream) {
      EXPECT_LT(streamed.load(), c.size / 4) << what;  // the server stopped early
    }
  }
}

}  // namespace
}  // namespace qpm::httpclient
