/*
 * Checks how a status or a result carries a failure, and how two macros pass that failure up a
 * chain of calls. Check and Parse are small functions whose failure is switched by a flag; Twice
 * and Store call them through the macros, so that both the early return and the normal path can be
 * observed. Failures are compared by code and message together.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace qpm {
namespace {

TEST(Status, SuccessIsOkAndAFailureKeepsItsCodeAndMessage) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status(), Status::Ok());
  EXPECT_EQ(Status().code(), StatusCode::kOk);
  EXPECT_EQ(Status().message(), "");

  // The last row builds a status from kOk and a text. It comes out as kInternal, so such a status
  // cannot pass for success.
  struct Case {
    Status status;
    StatusCode code;
  } cases[] = {
      {NotFoundError("record not found"), StatusCode::kNotFound},
      {DuplicateError("重复键违反唯一约束"), StatusCode::kDuplicate},
      {InvalidInputError("parameter error"), StatusCode::kInvalidInput},
      {PermissionDeniedError("跨部门不能操作，无法编辑"), StatusCode::kPermissionDenied},
      {OutOfRangeError("页码超出"), StatusCode::kOutOfRange},
      {UnavailableError("database not initialized"), StatusCode::kUnavailable},
      {InternalError("boom"), StatusCode::kInternal},
      {Status(StatusCode::kOk, "a failure without a kind"), StatusCode::kInternal},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.status.message();
    EXPECT_EQ(c.status.code(), c.code) << c.status.message();
  }
  EXPECT_EQ(DuplicateError("重复键违反唯一约束").message(), "重复键违反唯一约束");
  EXPECT_NE(NotFoundError("x"), InternalError("x"));  // the same text under another code
  EXPECT_NE(NotFoundError("x"), NotFoundError("y"));
}

TEST(Status, PrintsAsItsMessage) {
  EXPECT_EQ(fmt::format("获取本机ip失败:{}", UnavailableError("exit status 1")), "获取本机ip失败:exit status 1");
  // An ok status formats as nothing, so it leaves no trace in a longer text.
  EXPECT_EQ(fmt::format("[{}]", Status::Ok()), "[]");
  std::ostringstream printed;
  // PrintTo is the hook GoogleTest calls to show a value in a failed check. It adds the kind of
  // error and quotes, which the plain message lacks.
  PrintTo(InvalidInputError("bad"), &printed);
  EXPECT_EQ(printed.str(), "invalid input: \"bad\"");
}

TEST(Result, HoldsAValueOnlyWhenOk) {
  // A plain value converts to a successful result, just as a failed status converts to a failed
  // one further down.
  Result<std::string> text = std::string("value");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "value");
  EXPECT_EQ(text->size(), 5u);
  EXPECT_TRUE(text.status().ok());

  Result<std::string> failed = NotFoundError("record not found");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status(), NotFoundError("record not found"));

  // An ok status carries no value: it cannot make a successful result.
  Result<int> missing = Status::Ok();
  EXPECT_EQ(missing.status(), InternalError("missing value"));
}

TEST(Result, MovesOnlyValuesOut) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.ok());
  // A unique_ptr cannot be copied, so this compiles only because value() on an rvalue result gives
  // the held object up by move.
  std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(ResultDeathTest, TheValueOfAFailureAbortsWithItsMessage) {
  Result<int> failed = UnavailableError("redis client is not initialized");
  // The statement runs in a child process, and the text is matched against what that process
  // writes to standard error before it dies.
  EXPECT_DEATH((void)failed.value(), "redis client is not initialized");
}

Status Check(bool fail) { return fail ? UnavailableError("down") : Status::Ok(); }
Result<int> Parse(bool fail) {
  if (fail) return InvalidInputError("not a number");
  return 42;
}

// Each step returns early with the first failure.
Result<int> Twice(bool check_fails, bool parse_fails) {
  QPM_RETURN_IF_ERROR(Check(check_fails));
  // The macro takes a Result as well as a Status and drops its value. Parse therefore runs a
  // second time below to supply n, and 2 * 42 gives the 84 expected later.
  QPM_RETURN_IF_ERROR(Parse(parse_fails));
  QPM_ASSIGN_OR_RETURN(int n, Parse(parse_fails));
  return 2 * n;
}

Status Store(bool parse_fails, int& out) {
  // Here the macro assigns to an existing variable instead of declaring one. On failure it returns
  // before the assignment, so out keeps its old value.
  QPM_ASSIGN_OR_RETURN(out, Parse(parse_fails));
  return Status::Ok();
}

TEST(EarlyReturn, PassesTheFirstFailureUp) {
  EXPECT_EQ(*Twice(false, false), 84);
  EXPECT_EQ(Twice(true, false).status(), UnavailableError("down"));
  EXPECT_EQ(Twice(false, true).status(), InvalidInputError("not a number"));

  int out = 0;
  EXPECT_TRUE(Store(false, out).ok());
  EXPECT_EQ(out, 42);
  // Clearing the 42 lets the last check tell an untouched out from one that the failed call wrote
  // to.
  out = 0;
  EXPECT_EQ(Store(true, out), InvalidInputError("not a number"));
  EXPECT_EQ(out, 0);
}

}  // namespace
}  // namespace qpm
