// The alert store against a real PostgreSQL.
#include <gtest/gtest.h>

#include "dao/alert_store.h"
#include "integration/store_fixture.h"

namespace qpm::dao {
namespace {

model::Alert NewAlert(const std::string& name, const std::string& ip, const std::string& time = "2024-05-01 08:30:00") {
  model::Alert a;
  a.AlertName = name;
  a.GroupId = "g-" + name;
  a.IP = ip;
  a.AlertLevel = "严重";
  a.Metric = "cpu";
  a.AlertTime = time;
  a.HandleState = "待确认";
  return a;
}

class AlertStoreTest : public testing_support::StoreTest {
 protected:
  model::Alert Stored(model::Alert a) {
    EXPECT_TRUE(alerts_.Add(a).ok());
    return a;
  }

  AlertStore alerts_;
};

TEST_F(AlertStoreTest, OneFiringRowPerNameGroupAndAddress) {
  model::Alert first = Stored(NewAlert("cpu", "127.0.0.2"));
  EXPECT_GT(first.ID, 0);
  model::Alert again = NewAlert("cpu", "127.0.0.2");
  Status err = alerts_.Add(again);
  EXPECT_EQ(err, DuplicateError("重复键违反唯一约束"));
  EXPECT_EQ(again.ID, 0);

  model::Alert ended;
  ended.AlertEndTime = "2024-05-01 09:00:00";
  ASSERT_TRUE(alerts_.UpdateNewest("cpu", "g-cpu", "127.0.0.2", ended).ok());
  model::Alert next = Stored(NewAlert("cpu", "127.0.0.2"));
  EXPECT_GT(next.ID, first.ID);

  // Only the newest row of the three texts is ended.
  ended.AlertEndTime = "2024-05-01 10:00:00";
  ASSERT_TRUE(alerts_.UpdateNewest("cpu", "g-cpu", "127.0.0.2", ended).ok());
  EXPECT_EQ(db_.Psql("SELECT id, alert_end_time, handle_state FROM alerts ORDER BY id"),
            std::to_string(first.ID) + "|2024-05-01 09:00:00|待确认\n" + std::to_string(next.ID) +
                "|2024-05-01 10:00:00|待确认\n");
  ASSERT_TRUE(alerts_.UpdateNewest("nothing", "x", "y", ended).ok());
}

TEST_F(AlertStoreTest, HandleStateChangesOnlyTheGivenFields) {
  model::Alert a = Stored(NewAlert("mem", "127.0.0.3"));
  model::Alert change;
  change.HandleState = "已确认";
  change.ConfirmTime = "2024-05-02 10:00:00";
  ASSERT_TRUE(alerts_.UpdateById(a.ID, change).ok());
  ASSERT_TRUE(alerts_.UpdateById(987654, change).ok());
  EXPECT_EQ(db_.Psql("SELECT alert_name, alert_level, handle_state, confirm_time FROM alerts"),
            "mem|严重|已确认|2024-05-02 10:00:00\n");
}

TEST_F(AlertStoreTest, SearchesFilterByPartsLevelsStatesAndRanges) {
  // 1714523400000 is 2024-05-01 08:30:00 in Shanghai.
  Stored(NewAlert("cpu-load", "127.0.0.1", "2024-05-01 08:30:00"));
  Stored(NewAlert("cpu-temp", "127.0.0.11", "2024-05-03 08:30:00"));
  model::Alert mem = NewAlert("mem", "127.0.0.110", "2024-05-05 08:30:00");
  mem.AlertLevel = "警告";
  mem = Stored(mem);
  model::Alert done = NewAlert("disk", "127.0.0.4", "2024-05-02 08:30:00");
  done.AlertEndTime = "2024-05-02 09:00:00";
  done.HandleState = "已完成";
  Stored(done);
  model::Alert confirmed = NewAlert("net", "127.0.0.5", "2024-05-02 08:30:00");
  confirmed.AlertEndTime = "2024-05-02 09:00:00";
  confirmed.HandleState = "已确认";
  Stored(confirmed);
  model::Alert firing_confirmed = NewAlert("swap", "127.0.0.6");
  firing_confirmed.HandleState = "已确认";
  Stored(firing_confirmed);

  auto names = [](const Result<Listed<model::Alert>>& r) {
    std::string out;
    for (const auto& a : r->items) out += a.AlertName + ",";
    return out + std::to_string(r->total);
  };
  struct Case {
    const char* what;
    Result<Listed<model::Alert>> (AlertStore::*search)(const AlertFilter&) const;
    AlertFilter filter;
    const char* want;
  } cases[] = {
      {"firing, all", &AlertStore::SearchFiring, {}, "swap,mem,cpu-temp,cpu-load,4"},
      {"address part", &AlertStore::SearchFiring, {"", "127.0.0.1", "", "", "", "", "", ""}, "mem,cpu-temp,cpu-load,3"},
      {"name part", &AlertStore::SearchFiring, {"cpu", "", "", "", "", "", "", ""}, "cpu-temp,cpu-load,2"},
      {"exact level", &AlertStore::SearchFiring, {"", "", "警告", "", "", "", "", ""}, "mem,1"},
      {"alert range", &AlertStore::SearchFiring, {"", "", "", "", "1714523400000", "1714696200000", "", ""}, "swap,cpu-temp,cpu-load,3"},
      {"range with empty end", &AlertStore::SearchFiring, {"", "", "", "", "1714696200000", "", "", ""}, "swap,mem,cpu-temp,cpu-load,4"},
      {"bad range, other filters kept", &AlertStore::SearchFiring, {"cpu", "", "", "", "abc", "1", "", ""}, "cpu-temp,cpu-load,2"},
      {"completed", &AlertStore::SearchCompleted, {}, "disk,1"},
      {"waiting", &AlertStore::SearchWaiting, {}, "net,1"},
      {"waiting, completed state", &AlertStore::SearchWaiting, {"", "", "", "已完成", "", "", "", ""}, "0"},
      {"end range", &AlertStore::Search, {"", "", "", "", "", "", "1714608000000", "1714694399000"}, "net,disk,2"},
      {"any", &AlertStore::Search, {"", "", "", "已确认", "", "", "", ""}, "swap,net,2"},
  };
  for (const auto& c : cases) {
    auto r = (alerts_.*c.search)(c.filter);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
    EXPECT_EQ(names(r), c.want) << c.what;
  }

  auto bad = alerts_.SearchWaiting({"", "", "", "", "abc", "1", "", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status(), InvalidInputError("invalid number \"abc\""));
}

TEST_F(AlertStoreTest, QueryListsNewestFirstAndFailuresAreReported) {
  Listed<model::Alert> empty;
  ASSERT_TRUE(alerts_.ListAll(empty).ok());
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.total, 0);
  model::Alert a = Stored(NewAlert("a", "127.0.0.2")), b = Stored(NewAlert("b", "127.0.0.3"));
  Listed<model::Alert> all;
  ASSERT_TRUE(alerts_.ListAll(all).ok());
  ASSERT_EQ(all.items.size(), 2u);
  EXPECT_EQ(all.items[0].ID, b.ID);
  EXPECT_EQ(all.total, 2);
  EXPECT_EQ(alerts_.ListFiring()->size(), 2u);
  auto of_b = alerts_.ListByAddress("127.0.0.3");
  ASSERT_TRUE(of_b.ok()) << of_b.status().message();
  ASSERT_EQ(of_b->size(), 1u);
  EXPECT_EQ(of_b->front().ID, b.ID);
  EXPECT_TRUE(alerts_.ListByAddress("127.0.0").value().empty());  // exact address, not a part

  db_.Psql("DROP TABLE alerts");
  EXPECT_EQ(alerts_.SearchFiring({}).status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(alerts_.SearchWaiting({}).status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(alerts_.Search({}).status().code(), StatusCode::kUnavailable);
  EXPECT_FALSE(alerts_.ListAll(all).ok());
  EXPECT_TRUE(all.items.empty());
}

}  // namespace
}  // namespace qpm::dao
