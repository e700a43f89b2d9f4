// The rule store against a real PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "storage/db_init.h"
#include "store/alert_store.h"
#include "store/monitor_host_store.h"
#include "store/overview_store.h"
#include "store/rows.h"
#include "store/rule_store.h"
#include "model/json_text.h"
#include "integration/store_fixture.h"

namespace qpm::store {
namespace {

// Each field but the targets is fixed or follows from the arguments, so two calls with the same
// name and severity describe the same rule and Add refuses the second. The id is left for Add to
// set, and without targets the rule gets a list that is present but empty.
model::Rule NewRule(const std::string& name, const std::string& severity = "严重",
                    std::vector<model::RuleTarget> targets = {}) {
  model::Rule r;
  r.alert_name = name;
  r.custom_desc = "desc";
  r.monitor_metrics = "cpu";
  r.alarm_threshold = "80";
  r.for_duration = "60";
  r.severity = severity;
  r.alert_label = "label-" + name;
  r.batches = "b";
  r.user_id = 3;
  r.user_name = "alice";
  r.department_id = 7;
  r.department_name = "ops";
  r.alert_targets = std::move(targets);
  return r;
}

// Tests change data through the store and mostly check it with db_.Psql, which queries the tables
// directly, so an error in the store's own reads cannot hide one in its writes. Psql gives one
// line per row with columns joined by "|".
class RuleStoreTest : public testing_support::StoreTest {
 protected:
  RuleStore rules_{Pool()};  // on a source of the current pool, as the service builds it
};

TEST_F(RuleStoreTest, SaveSetsIdsAndRefusesDuplicatesWithoutWriting) {
  // A target's values are its id, its rule's id, the address and the host id. Both leading zeros
  // are placeholders: Add takes the rule by reference and writes the database's ids back into it
  // and its targets.
  model::Rule rule = NewRule("cpu-high", "严重", {{0, 0, "127.0.0.2", 11}, {0, 0, "127.0.0.3", 12}});
  ASSERT_TRUE(rules_.Add(rule).ok());
  EXPECT_GT(rule.id, 0);
  for (const auto& t : *rule.alert_targets) {
    EXPECT_GT(t.id, 0);
    EXPECT_EQ(t.rule_id, rule.id);
  }

  model::Rule same = NewRule("cpu-high", "严重", {{0, 0, "127.0.0.9", 19}});
  same.alert_label = "another";  // differs only outside the six defining fields
  EXPECT_EQ(rules_.Add(same), DuplicateError("重复键违反唯一约束"));
  // A refused rule keeps id 0, so a caller cannot mistake it for a stored one.
  EXPECT_EQ(same.id, 0);

  // The name is new, so the lookup for an equal rule lets this one through; only the insert of the
  // second, identical target fails.
  model::Rule repeated = NewRule("mem-high", "严重", {{0, 0, "127.0.0.4", 14}, {0, 0, "127.0.0.4", 14}});
  Status err = rules_.Add(repeated);
  EXPECT_EQ(err.code(), StatusCode::kDuplicate);  // the database's unique index, under the store's text
  EXPECT_EQ(err.message().rfind("创建规则时发生错误：ERROR: duplicate key value violates unique constraint \"idx_rule_ip\"", 0), 0u)
      << err.message();
  // The failure comes after the rule and its first target could be inserted, so the counts prove
  // that the whole save is undone: one rule and two targets remain, all from the first Add.
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rules"), "1\n");
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rule_targets"), "2\n");
}

// Several threads may pass the duplicate lookup before any of them has inserted; the unique index
// then decides. Each thread saves its own Rule because Add writes to it. One saved plus three
// refused accounts for all four threads, so none ended with some other error.
TEST_F(RuleStoreTest, ConcurrentIdenticalSavesStoreOneRule) {
  std::vector<std::thread> threads;
  std::atomic<int> saved{0}, refused{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      model::Rule r = NewRule("race");
      Status err = rules_.Add(r);
      if (err.ok()) ++saved;
      if (err.code() == StatusCode::kDuplicate) ++refused;  // by the lookup or by the unique index
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rules"), "1\n");
}

TEST_F(RuleStoreTest, UpdateReplacesTargetsAndKeepsLabelAndCreator) {
  model::Rule rule = NewRule("disk", "警告", {{0, 0, "127.0.0.2", 1}});
  ASSERT_TRUE(rules_.Add(rule).ok());
  // Label and creator differ from the stored ones on purpose: Update must ignore both. The empty
  // batches, in contrast, must be written, so an empty text does not mean "leave unchanged"; it
  // shows as nothing after the last "|" in the row below.
  model::Rule changed = NewRule("disk-renamed", "紧急", {{0, 0, "127.0.0.5", 5}, {0, 0, "127.0.0.6", 6}});
  changed.alert_label = "ignored";
  changed.user_name = "mallory";
  changed.batches = "";
  ASSERT_TRUE(rules_.Update(rule.id, changed).ok());
  EXPECT_EQ(db_.Psql("SELECT alert_name, severity, alert_label, user_name, batches FROM rules"),
            "disk-renamed|紧急|label-disk|alice|\n");
  EXPECT_EQ(db_.Psql("SELECT ip FROM rule_targets ORDER BY ip"), "127.0.0.5\n127.0.0.6\n");

  // A list that is present but empty removes the remaining targets, while the rule itself stays.
  changed.alert_targets = std::vector<model::RuleTarget>{};
  ASSERT_TRUE(rules_.Update(rule.id, changed).ok());
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rule_targets"), "0\n");
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rules"), "1\n");
}

// Target ids are the database's: ids a client sends (say, planted far ahead of the sequence)
// never reach the table, so they cannot make a later insert collide.
TEST_F(RuleStoreTest, TargetIdsSentWithAnUpdateAreIgnored) {
  model::Rule rule = NewRule("disk", "警告", {{0, 0, "127.0.0.2", 1}});
  ASSERT_TRUE(rules_.Add(rule).ok());
  // The planted id would show up in the count below if Update passed it on; the replacement row
  // must take its id from the sequence instead.
  model::Rule changed = NewRule("disk", "警告", {{900000, 0, "127.0.0.5", 5}});
  ASSERT_TRUE(rules_.Update(rule.id, changed).ok());
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rule_targets WHERE id >= 900000"), "0\n");
  model::Rule other = NewRule("cpu", "警告", {{0, 0, "127.0.0.6", 6}, {0, 0, "127.0.0.7", 7}});
  EXPECT_TRUE(rules_.Add(other).ok());
}

// The value tells whether a row was deleted. A rule with hosts and an unknown id both give false,
// not an error, so false alone does not prove that the rule exists.
TEST_F(RuleStoreTest, AConditionalDeleteKeepsARuleThatHasHosts) {
  model::Rule hostless = NewRule("hostless"), hosted = NewRule("hosted", "严重", {{0, 0, "127.0.0.2", 2}});
  ASSERT_TRUE(rules_.Add(hostless).ok());
  ASSERT_TRUE(rules_.Add(hosted).ok());
  EXPECT_EQ(rules_.DeleteIfHostless(hosted.id).value(), false);
  EXPECT_EQ(rules_.DeleteIfHostless(hostless.id).value(), true);
  EXPECT_EQ(rules_.DeleteIfHostless(424242).value(), false);
  EXPECT_EQ(db_.Psql("SELECT alert_name FROM rules"), "hosted\n");
  // After Add the struct carries its stored id, yet it still counts as a duplicate of its own row:
  // HasDuplicate does not exempt the rule's own id. The hostless rule has no duplicate once its
  // row is gone.
  EXPECT_EQ(rules_.HasDuplicate(hosted).value(), true);
  EXPECT_EQ(rules_.HasDuplicate(hostless).value(), false);
}

TEST_F(RuleStoreTest, PagesAndSearchesByExactSeverity) {
  for (int i = 0; i < 25; ++i) {
    // The indexes 0, 5, 10, 15 and 20 get the longer severity, giving 5 against 20. It contains
    // the shorter one, so a substring search would find 25 instead of 20.
    model::Rule r = NewRule("r" + std::to_string(i), i % 5 == 0 ? "中等严重" : "严重");
    // The newest rule alone gets a target, so the first page holds both a filled and an empty
    // target list for the JSON checks.
    if (i == 24) r.alert_targets = std::vector<model::RuleTarget>{{0, 0, "127.0.0.2", 2}};
    ASSERT_TRUE(rules_.Add(r).ok());
  }
  struct Case {
    int64_t size, page;
    size_t count;
    const char* first;
  } cases[] = {{10, 1, 10, "r24"}, {10, 3, 5, "r4"}, {0, 1, 0, nullptr}, {10, 4, 0, nullptr}, {-1, 1, 25, "r24"}};
  for (const auto& c : cases) {
    base::PageRequest q;
    q.size = c.size;
    q.number = c.page;
    auto page = rules_.ListPage(q);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->total, 25);
    ASSERT_EQ(page->items.size(), c.count) << c.size << "/" << c.page;
    if (c.first) {
      EXPECT_EQ(page->items.front().alert_name, c.first);
    }
  }
  EXPECT_EQ(PageClause({10, 1}), " LIMIT 10");  // page 1: no OFFSET
  EXPECT_EQ(PageClause({10, 3}), " LIMIT 10 OFFSET 20");

  base::PageRequest q;
  q.size = 10;
  q.number = 1;
  auto page = rules_.ListPage(q);
  std::string json = model::EncodeJson(model::ToJson(page->items));
  EXPECT_NE(json.find(R"("alertTargets":[{"id":)"), std::string::npos);
  // A rule without targets must encode them as an empty array, not as null, although
  // abnormalTargets beside it is null.
  EXPECT_NE(json.find(R"("alertTargets":[],"abnormalTargets":null)"), std::string::npos);

  auto severe = rules_.SearchBySeverity("严重", q);
  ASSERT_TRUE(severe.ok());
  // The total counts every match, while the items are limited to the page of ten, so the loop
  // below sees only the first half.
  EXPECT_EQ(severe->total, 20);
  for (const auto& r : severe->items) EXPECT_EQ(r.severity, "严重");
  auto moderate = rules_.SearchBySeverity("中等严重", q);
  EXPECT_EQ(moderate->total, 5);
}

TEST_F(RuleStoreTest, FailedPageReadIsReportedNotHidden) {
  // CASCADE lets the drop succeed although other objects depend on the table. The next read then
  // fails with SQLSTATE 42P01, undefined table, which must reach the caller instead of passing for
  // an empty page.
  db_.Psql("DROP TABLE rules CASCADE");
  base::PageRequest q;
  q.size = 10;
  q.number = 1;
  auto page = rules_.ListPage(q);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.status().code(), StatusCode::kUnavailable);
  EXPECT_NE(page.status().message().find("SQLSTATE 42P01"), std::string::npos) << page.status().message();
  EXPECT_FALSE(rules_.SearchBySeverity("严重", q).ok());
}

TEST_F(RuleStoreTest, HostQuestionsAreAnsweredByAddress) {
  // An unregistered host is an error, whereas a registered host that no rule targets gives a plain
  // false, as host 6 does below.
  EXPECT_EQ(rules_.HasTargetAtHostAddress(99).status(), NotFoundError("record not found"));

  db_.Psql("INSERT INTO monitor_host_lists (host_id, ip) VALUES (5, '127.0.0.5'), (6, '127.0.0.6')");
  model::Rule rule = NewRule("net", "严重", {{0, 0, "127.0.0.5", 500}});  // another host id, same address
  ASSERT_TRUE(rules_.Add(rule).ok());
  EXPECT_TRUE(rules_.HasTargetAtHostAddress(5).value());
  auto unwatched = rules_.HasTargetAtHostAddress(6);
  ASSERT_TRUE(unwatched.ok()) << unwatched.status().message();
  EXPECT_FALSE(*unwatched);

  // Removal goes by the target's own host id, not by address: 500 has no row among the registered
  // hosts, yet its target is removed.
  ASSERT_TRUE(rules_.RemoveTargetsOfHost(500).ok());
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rule_targets"), "0\n");
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rules"), "1\n");
}

// The host sort of a new or changed rule asks which of its chosen hosts have the agent.
TEST_F(RuleStoreTest, RegisteredAmongNamesTheChosenHostsWithAnAgent) {
  // Host 5 has two rows but must appear once in the answer. The cases also cover an unregistered
  // host, a repeated choice and an empty choice, which gives an empty set, not an error.
  db_.Psql("INSERT INTO monitor_host_lists (host_id, ip) VALUES (5, '127.0.0.5'), (5, '127.0.0.55'), (6, '127.0.0.6')");
  struct Case {
    std::vector<int64_t> chosen;
    std::set<int64_t> registered;
  } cases[] = {
      {{5, 6, 7}, {5, 6}},
      {{7}, {}},
      {{6, 6}, {6}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Result<std::set<int64_t>> got = rules_.RegisteredAmong(c.chosen);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.registered) << testing::PrintToString(c.chosen);
  }
}

TEST_F(RuleStoreTest, ReadsByIdAndDeletesRuleWithTargets) {
  model::Rule a = NewRule("a", "严重", {{0, 0, "127.0.0.2", 2}}), b = NewRule("b");
  ASSERT_TRUE(rules_.Add(a).ok());
  ASSERT_TRUE(rules_.Add(b).ok());
  auto others = rules_.ListForRuleFileExcept(std::to_string(a.id));
  ASSERT_TRUE(others.ok());
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ(others.value()[0].rule.alert_name, "b");
  EXPECT_EQ(rules_.DepartmentOf(std::to_string(a.id)).value(), 7);
  EXPECT_EQ(rules_.DepartmentOf("424242").status(), NotFoundError("告警配置不存在"));
  // The database refuses the text as an id: a data error is the caller's input, not a failing server.
  EXPECT_EQ(rules_.DepartmentOf("not-a-number").status().code(), StatusCode::kInvalidInput);

  auto all = rules_.ListForRuleFile();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all.value()[0].rule.alert_name, "b");  // newest first
  // Rules without hosts are listed too, marked by has_targets; leaving them out is up to the code
  // that builds the rule file.
  EXPECT_FALSE(all.value()[0].has_targets);
  EXPECT_EQ(all.value()[1].rule.alert_name, "a");
  EXPECT_TRUE(all.value()[1].has_targets);

  ASSERT_TRUE(rules_.Delete(std::to_string(a.id)).ok());
  // Deleting an id that does not exist succeeds, so a repeated delete is harmless.
  ASSERT_TRUE(rules_.Delete("424242").ok());
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rule_targets"), "0\n");
  EXPECT_EQ(db_.Psql("SELECT alert_name FROM rules"), "b\n");
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM rules WHERE id = " + std::to_string(b.id)), "1\n");
}

TEST_F(RuleStoreTest, StoreTakesTheCurrentPoolForEachOperation) {
  model::Rule r = NewRule("first-db");
  ASSERT_TRUE(rules_.Add(r).ok());
  ASSERT_EQ(rules_.ListForRuleFile()->size(), 1u);
  // This copy of the shared pointer keeps the first pool alive after pool_ is replaced, for the
  // pinned store at the end.
  auto first_pool = pool_;

  testing_support::ScratchDatabase other;  // a reload publishes another pool
  auto second_pool = storage::OpenDatabase(other.Conf());
  ASSERT_TRUE(second_pool.ok()) << second_pool.status().message();
  pool_ = *second_pool;
  // The same rules_ object now reads the empty second database, which shows that the store asks
  // its source at each operation and does not hold on to a pool.
  EXPECT_TRUE(rules_.ListForRuleFile()->empty());
  base::PageRequest q;
  q.size = 10;
  EXPECT_EQ(rules_.ListPage(q)->total, 0);

  // A store built on another source reads that pool, whatever the current one is.
  RuleStore pinned([first_pool] { return first_pool; });
  ASSERT_EQ(pinned.ListForRuleFile()->size(), 1u);
  EXPECT_EQ(pinned.ListForRuleFile().value()[0].rule.alert_name, "first-db");
}

TEST(StoresWithoutADatabase, FailAsUnavailable) {
  const Status want = UnavailableError("database not initialized");
  // The source yields a null pool. Each call must turn that into the same status, code and text
  // alike, before it touches the database; Add is given blank objects, so the missing pool has to
  // be reported ahead of any complaint about them.
  storage::PoolSource none = [] { return std::shared_ptr<storage::Database>(); };
  base::PageRequest page;
  model::Rule rule;
  model::Alert alert;
  struct Case {
    const char* what;
    std::function<Status()> call;
  } cases[] = {
      {"rules", [&] { return RuleStore(none).ListForRuleFile().status(); }},
      {"rule save", [&] { return RuleStore(none).Add(rule); }},
      {"rule page", [&] { return RuleStore(none).ListPage(page).status(); }},
      {"registered hosts", [&] { return RuleStore(none).RegisteredAmong({1}).status(); }},
      {"alerts", [&] { return AlertStore(none).ListFiring().status(); }},
      {"alert save", [&] { return AlertStore(none).Add(alert); }},
      {"hosts", [&] { return MonitorHostStore(none).ListAll().status(); }},
      {"host check", [&] { return MonitorHostStore(none).Exists(1).status(); }},
      {"overview", [&] { return OverviewStore(none).CountFiring({}).status(); }},
      {"overview levels", [&] { return OverviewStore(none).RuleLevels().status(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), want) << c.what;
}

}  // namespace
}  // namespace qpm::store
