/*
 * Checks how records travel to and from JSON, how outside text is refused or blanked, and which
 * SQL the table descriptions produce. Writing goes from a record through ToJson to EncodeJson, and
 * EncodeJsonList has to give the same text for a list of alerts without that detour. In the other
 * direction ParseJson turns text into a JSON value and FromJson fills a record the caller
 * supplies, so what the record held before can survive. Failures come back as statuses whose exact
 * wording is mostly part of the check.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include "model/json_text.h"
#include "model/json_read.h"
#include "model/log_text.h"
#include "storage/tables.h"

namespace qpm::model {
namespace {

TEST(RecordJson, WritesKeysInFieldOrderWithTheirOwnNames) {
  Rule r;
  r.id = 7;
  r.alert_name = "cpu";
  r.custom_desc = "d";
  r.batches = "b1";
  r.alert_targets = std::vector<RuleTarget>{{1, 7, "127.0.0.2", 9}};
  // The whole text is compared, so a moved or renamed key fails. Key names need not follow the
  // members: custom_desc is written as desc and batches as batches_str. An optional list that was
  // never set is written as null, not as an empty array.
  EXPECT_EQ(model::EncodeJson(ToJson(r)),
            R"({"id":7,"alertName":"cpu","desc":"d","metrics":"","threshold":"","duration":"","severity":"",)"
            R"("alertLabel":"","alertTargets":[{"id":1,"ruleId":7,"ip":"127.0.0.2","hostId":9}],)"
            R"("abnormalTargets":null,"batches_str":"b1","userId":0,"userName":"","departmentId":0,"departmentName":""})");

  Alert a;
  a.alert_level = "紧急";
  std::string alert = model::EncodeJson(ToJson(a));
  // Only fragments are looked for here. The first pins the order of three neighbouring keys, the
  // second that alert_level is written as level with its Chinese text unescaped.
  EXPECT_NE(alert.find(R"("description":"","alertTime":"","alertEndTime":"")"), std::string::npos);
  EXPECT_NE(alert.find(R"("level":"紧急")"), std::string::npos);

  MonitorHost h;
  h.monitor_regist_time = "2024-05-01 08:30:00";
  EXPECT_EQ(model::EncodeJson(ToJson(h)),
            R"({"id":0,"hostId":0,"ip":"","monitorVersion":"","registTime":"2024-05-01 08:30:00"})");
  EXPECT_EQ(model::EncodeJson(ToJson(AlertTime{"1", "2"})), R"({"start":"1","end":"2"})");
}

// The alert list written straight from the records is the encoder's text of the same list, for an
// empty list, numbers at their limits and strings on both paths of the string writer.
TEST(RecordJson, AlertListTextMatchesTheEncoder) {
  Alert plain;
  plain.id = 1;
  plain.alert_name = "cpu";
  plain.ip = "127.0.0.1";
  plain.alert_time = "2024-05-01 08:30:00";
  Alert escaped;
  escaped.id = INT64_MAX;
  escaped.alert_level = "紧急";
  escaped.summary = "quote \" <b> & \n";
  // A byte that is not valid UTF-8, then U+2028. The test does not say how these are written, only
  // that both writers treat them alike.
  escaped.description = "invalid \xff and \xE2\x80\xA8";
  Alert negative;
  negative.id = INT64_MIN;
  // No alert, one alert and three alerts cover the bare brackets, an element without a comma and
  // elements with commas between them.
  const std::vector<std::vector<Alert>> lists = {{}, {plain}, {plain, escaped, negative}};
  for (const auto& list : lists) {
    EXPECT_EQ(EncodeJsonList(list), model::EncodeJson(ToJson(list))) << list.size() << " alerts";
  }
}

TEST(RecordJson, ReadsBodiesWithBindingRules) {
  Rule r;
  // The key unknown is ignored and a null userId is no error. The empty array must give a list
  // that is set but empty, which differs from an absent one when the record is written again.
  auto body = Json::parse(R"({"AlertName":"mem","threshold":"80","alertTargets":[{"ip":"127.0.0.3","hostId":4}],
                              "abnormalTargets":[],"batches_str":"x","unknown":1,"userId":null})");
  ASSERT_TRUE(FromJson(body, r).ok());
  EXPECT_EQ(r.alert_name, "mem");  // keys match without regard to case
  EXPECT_EQ(r.alarm_threshold, "80");
  ASSERT_TRUE(r.alert_targets.has_value());
  EXPECT_EQ((*r.alert_targets)[0].host_id, 4);
  ASSERT_TRUE(r.abnormal_targets.has_value());
  EXPECT_TRUE(r.abnormal_targets->empty());
  EXPECT_EQ(r.batches, "x");

  // An error names the path to the value, counting elements from 0: in [null,7] it is element 1
  // that fails, so a null element is accepted. Numbers are quoted in the message, while a string
  // is reported only by its kind.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"id":"7"})", R"(field "id": expected an integer, got a string)"},
      {R"({"alertName":5})", R"(field "alertName": expected a string, got the number 5)"},
      {R"({"id":1.5})", R"(field "id": expected an integer, got the number 1.5)"},
      {R"({"userId":true,"id":"x"})", R"(field "id": expected an integer, got a string)"},  // the first in field order
      {R"({"alertTargets":{}})", R"(field "alertTargets": expected an array, got an object)"},
      {R"({"alertTargets":[{"ip":"a"},{"ip":1}]})", R"(field "alertTargets[1].ip": expected a string, got the number 1)"},
      {R"({"alertTargets":[null,7]})", R"(field "alertTargets[1]": expected an object, got the number 7)"},
      {R"([1])", "expected an object, got an array"},
      {R"("rule")", "expected an object, got a string"},
  };
  for (const auto& c : cases) {
    Rule bad;
    EXPECT_EQ(FromJson(Json::parse(c.body), bad), InvalidInputError(c.error)) << c.body;
  }
}

// The odd bodies the alert handling route has always met: a null id is 0, a null or absent field
// leaves what was there, and the first value of the wrong kind is the error.
TEST(RecordJson, ReadsStateChangesWithNullIdsAsZero) {
  // INT64_MAX is accepted and the next number is refused instead of wrapping round. 2.0 is refused
  // too, although its value is whole. When both fields are wrong, ids is reported, as it is read
  // before state. Rows that expect an error leave ids and state empty because those are not
  // compared.
  struct Case {
    const char* body;
    std::vector<int64_t> ids;
    const char* state;
    const char* error;  // "" when the body decodes
  } cases[] = {
      {R"({"ids":[1,null,-3],"state":"已确认"})", {1, 0, -3}, "已确认", ""},
      {R"({"IDS":[4],"State":"已完成"})", {4}, "已完成", ""},
      {R"({"ids":[]})", {}, "keep", ""},
      {R"({"ids":null,"state":null})", {9}, "keep", ""},
      {R"({"other":1})", {9}, "keep", ""},
      {"null", {9}, "keep", ""},
      {R"({"ids":[9223372036854775807]})", {INT64_MAX}, "keep", ""},
      {R"({"ids":[9223372036854775808]})", {}, "", R"(field "ids[0]": expected an integer, got the number 9223372036854775808)"},
      {R"({"ids":[1,"2"]})", {}, "", R"(field "ids[1]": expected an integer, got a string)"},
      {R"({"ids":[1.5]})", {}, "", R"(field "ids[0]": expected an integer, got the number 1.5)"},
      {R"({"ids":[2.0]})", {}, "", R"(field "ids[0]": expected an integer, got the number 2.0)"},
      {R"({"ids":[true]})", {}, "", R"(field "ids[0]": expected an integer, got a boolean)"},
      {R"({"ids":[[1]]})", {}, "", R"(field "ids[0]": expected an integer, got an array)"},
      {R"({"ids":"1"})", {}, "", R"(field "ids": expected an array, got a string)"},
      {R"({"ids":{"a":1}})", {}, "", R"(field "ids": expected an array, got an object)"},
      {R"({"ids":[1],"state":5})", {}, "", R"(field "state": expected a string, got the number 5)"},
      {R"({"ids":["x"],"state":5})", {}, "", R"(field "ids[0]": expected an integer, got a string)"},
      {R"([1,2])", {}, "", "expected an object, got an array"},
      {R"("已确认")", {}, "", "expected an object, got a string"},
  };
  for (const auto& c : cases) {
    // The starting values appear in no body, which makes an untouched field visible: a null ids
    // keeps {9}, while an empty array replaces it with an empty list.
    StateChange change{{9}, "keep"};
    Status read = FromJson(Json::parse(c.body), change);
    if (*c.error) {
      EXPECT_EQ(read, InvalidInputError(c.error)) << c.body;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.body << ": " << read.message();
    EXPECT_EQ(change.ids, c.ids) << c.body;
    EXPECT_EQ(change.state, c.state) << c.body;
  }
}

TEST(RecordJson, ParseJsonReportsEmptyAndBrokenBodies) {
  EXPECT_EQ(ParseJson("").status(), InvalidInputError("empty JSON text"));
  EXPECT_EQ(ParseJson(" \n").status(), InvalidInputError("empty JSON text"));
  Result<Json> broken = ParseJson("{\"a\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().code(), StatusCode::kInvalidInput);
  // The JSON library begins its exception texts with this prefix; the message must be worded
  // without it.
  EXPECT_EQ(broken.status().message().find("[json.exception"), std::string::npos);
  EXPECT_TRUE(ParseJson("{}").ok());
  // The error never quotes the input back: it may hold a token.
  Result<Json> truncated = ParseJson(R"({"AuthToken":"secret-token-123)");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.status().message().find("secret-token"), std::string::npos) << truncated.status().message();
}

// Outside text nested deeper than the limit is refused before it is parsed, whatever brackets
// its strings hold; a million levels cost no stack.
TEST(ParseJson, RefusesTextNestedTooDeep) {
  // Writes all the opening pieces, then all the closing ones. A piece may open more than one
  // level: 33 pieces of an object holding an array make 66 levels, which is over the limit of 64.
  auto nested = [](size_t levels, const char* open, const char* close) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const Status too_deep = InvalidInputError("JSON nested deeper than 64 levels");
  // Ten thousand empty arrays inside one outer array are only two levels deep. A check that
  // counted opening brackets without taking off the closed ones would refuse this text.
  std::string siblings = "[[]";
  for (int i = 0; i < 9999; ++i) siblings += ",[]";
  siblings += "]";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"64 arrays", nested(64, "[", "]"), true},
      {"65 arrays", nested(65, "[", "]"), false},
      {"a million arrays", nested(1'000'000, "[", "]"), false},
      {"a million unclosed arrays", std::string(1'000'000, '['), false},
      {"objects and arrays", nested(33, "{\"a\":[", "]}"), false},
      {"brackets inside strings", "[\"" + std::string(1000, '[') + "\\\"[[[\"]", true},
      {"ten thousand siblings", siblings, true},
  };
  for (const auto& c : cases) {
    // The million unclosed arrays are also broken JSON, yet ParseJson must report the depth. That
    // holds only while the depth check runs before the parser.
    EXPECT_EQ(CheckJsonDepth(c.text).ok(), c.ok) << c.what;
    Result<Json> parsed = ParseJson(c.text);
    if (c.ok) {
      EXPECT_TRUE(parsed.ok()) << c.what << ": " << parsed.status().message();
    } else {
      EXPECT_EQ(parsed.status(), too_deep) << c.what;
    }
  }
}

TEST(BodyForLog, BlanksSecretsAtEveryDepthAndWritesWhatItCannotReadAsItsSize) {
  // Key names match without regard to case, and a secret's value becomes an empty string whatever
  // its kind, so a whole object under token disappears. The 70 nested arrays are well formed but
  // exceed the 64 levels, so they are logged by size like broken text: 70 + 70 = 140 bytes.
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {R"({"AuthToken":"t1","hostIds":[1,2]})", R"({"AuthToken":"","hostIds":[1,2]})"},
      {R"({"data":{"authtoken":"t2","list":[{"accessToken":"t3","password":"p","ip":"10.0.0.1"}]}})",
       R"({"data":{"authtoken":"","list":[{"accessToken":"","password":"","ip":"10.0.0.1"}]}})"},
      {R"([{"token":{"nested":"t4"}}])", R"([{"token":""}])"},
      {R"("plain")", R"("plain")"},
      {R"({"AuthToken":"t5")", "<17 bytes that are not JSON>"},
      {std::string(70, '[') + std::string(70, ']'), "<140 bytes that are not JSON>"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyForLog(c.body), c.logged) << c.body;
}

TEST(Tables, FollowTheRecordsAndExaminationOrder) {
  using namespace storage;
  std::vector<std::string> names;
  for (const auto& t : Tables()) names.push_back(t.name);
  // The checks below pick tables by position, so this order has to hold first: 1 is rule_targets,
  // 2 is rules, 3 is alerts.
  EXPECT_EQ(names, (std::vector<std::string>{"monitor_host_lists", "rule_targets", "rules", "alerts"}));
  EXPECT_EQ(CreateTableSql(Tables()[1]),
            R"(CREATE TABLE "rule_targets" ("id" bigserial,"rule_id" bigint,"ip" text,"host_id" bigint,PRIMARY KEY ("id")))");
  // A rule has 15 JSON keys; without its two target lists 13 remain, one for each column.
  EXPECT_EQ(Tables()[2].columns.size(), 13u);  // alert_targets and abnormal_targets are not columns
  EXPECT_EQ(Tables()[3].columns.size(), 15u);
  // The end time belongs to the unique key, so the same alert name, group and address may occur
  // again with another end time.
  EXPECT_EQ(CreateUniqueIndexSql(UniqueIndexes()[1]),
            R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_alerts" ON "alerts" ("alert_name","group_id","ip","alert_end_time"))");
  // The key is added by a statement of its own, since rule_targets stands before rules in the list
  // and its CREATE TABLE could not yet refer to that table if they were created in this order.
  // Deleting a rule also deletes its target rows.
  EXPECT_EQ(AddForeignKeySql(RuleTargetsForeignKey()),
            R"(ALTER TABLE "rule_targets" ADD CONSTRAINT "fk_rules_alert_targets" FOREIGN KEY ("rule_id") REFERENCES "rules"("id") ON DELETE CASCADE)");
}

}  // namespace
}  // namespace qpm::model
