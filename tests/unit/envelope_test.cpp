/*
 * Runs response-writing functions against a request context and compares the status, content type
 * and exact body bytes they leave behind. Each test hands a callable to Invoke, which builds a
 * POST request, runs the callable on its context and flattens the response into a Written.
 * Comparing whole bodies pins key order and escaping, and separates the HTTP status from the code
 * inside the body.
 */
#include "http/envelope.h"

#include <gtest/gtest.h>

#include "model/json_text.h"
#include "model/records.h"

#include <functional>

namespace qpm::http {
namespace {

struct Written {
  int status;
  std::string content_type;
  std::string body;
};

template <typename Fn>
Written Invoke(Fn fn, std::string body = "") {
  // The request is moved into the context, so its method and body must be set first, and the
  // response is taken only after fn has returned.
  Request req;
  req.method = "POST";
  req.body = std::move(body);
  Context c(std::move(req));
  fn(c);
  Response r = c.TakeResponse();
  std::string type;
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") type = v;
  }
  // A large body may be handed over as shared bytes; the reply is the two in turn.
  return {r.status, type, r.body + (r.shared_body ? *r.shared_body : std::string())};
}

TEST(Envelope, WritesExactBytes) {
  struct Case {
    std::function<void(Context&)> write;
    const char* body;
  } cases[] = {
      {[](Context& c) { Success(c, nullptr, "ok"); }, R"({"code":200,"data":null,"msg":"ok"})"},
      {[](Context& c) { Fail(c, nullptr, "重复键违反唯一约束"); }, R"({"code":400,"data":null,"msg":"重复键违反唯一约束"})"},
      {[](Context& c) { Success(c, ordered_json{{"z", 1}, {"a", "<b>&"}}, "a<b"); },
       R"({"code":200,"data":{"z":1,"a":"\u003cb\u003e\u0026"},"msg":"a\u003cb"})"},
      {[](Context& c) {
         base::PageRequest q;
         q.number = 1;
         q.size = 10;
         DataPagination(c, ordered_json::array(), 0, q);
       },
       R"({"code":200,"data":[],"ok":true,"page":1,"size":10,"total":0})"},
      {[](Context& c) {
         base::PageRequest q;
         q.number = 3;
         q.size = 10;
         DataPagination(c, ordered_json::array({1, 2}), 25, q);
       },
       R"({"code":200,"data":[1,2],"ok":true,"page":3,"size":10,"total":25})"},
  };
  for (const auto& c : cases) {
    Written w = Invoke(c.write);
    // The Fail case expects 200 as well: on its own, Fail puts its 400 only in the body's code.
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(Envelope, UndecodableBodyAnswers400AndRecordsTheError) {
  // Three ways to fail: no text at all, text that is not JSON, and well-formed JSON whose string
  // id the conversion to a rule refuses.
  for (const char* body : {"", "{broken", R"({"id":"x"})"}) {
    Status bound;
    std::vector<Status> errors;
    Written w = Invoke(
        [&](Context& c) {
          model::Rule rule;
          bound = BindJSON(c, rule, [](const model::Json& j, model::Rule& r) { return model::FromJson(j, r); });
          // The context lives only inside Invoke, so its error list is saved here for the checks
          // that follow.
          errors = c.Errors();
          EXPECT_TRUE(c.IsAborted());
          Fail(c, nullptr, bound.message());
        },
        body);
    ASSERT_FALSE(bound.ok()) << body;
    EXPECT_EQ(bound.code(), StatusCode::kInvalidInput) << body;
    // This 400 is set by BindJSON, since Fail alone leaves the status at 200.
    EXPECT_EQ(w.status, 400) << body;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], bound);
    EXPECT_EQ(w.body, std::string(R"({"code":400,"data":null,"msg":)") + model::EncodeJson(ordered_json(bound.message())) + "}");
  }
}

TEST(Envelope, InvalidUtf8IsReplacedNotThrown) {
  // The byte FF cannot occur in UTF-8, so it comes out as U+FFFD, the three bytes EF BF BD.
  Written w = Invoke([](Context& c) { Success(c, ordered_json(std::string("a\xff")), "m"); });
  EXPECT_EQ(w.body, "{\"code\":200,\"data\":\"a\xEF\xBF\xBD\",\"msg\":\"m\"}");
}

}  // namespace
}  // namespace qpm::http
