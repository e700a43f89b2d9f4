// The monitored-host and statistics stores against a real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "store/monitor_host_store.h"
#include "store/overview_store.h"
#include "integration/store_fixture.h"
#include "base/time_stamp.h"

namespace qpm::store {
namespace {

// Checks the host and alert-statistics stores by calling them and comparing the results with rows
// that `db_.Psql` writes or reads directly, so a store's own reads are not its only evidence. Each
// fixture builds its store over the pool of the shared `StoreTest` base. The host tests follow one
// agent from registration through update to removal, then race several registrations. The overview
// tests seed alerts dated relative to the current month and check which of them each query counts,
// groups or lists. The function below fills just the two response fields that the host tests need.
model::MonitorOptResponse Response(const std::string& host_id, const std::string& ip) {
  model::MonitorOptResponse r;
  r.host_id = host_id;
  r.ip = ip;
  return r;
}

class HostStoreTest : public testing_support::StoreTest {
 protected:
  MonitorHostStore hosts_{Pool()};
};

// The steps share one table and build on each other: host 42 must still be registered when it is
// updated, and dropping the pool has to come last because the store cannot answer after it.
TEST_F(HostStoreTest, RegistersOnceUpdatesAndRemoves) {
  EXPECT_EQ(hosts_.Register("1.8.2", Response("abc", "127.0.0.2")), InvalidInputError("invalid number \"abc\""));

  ASSERT_TRUE(hosts_.Register("1.8.2", Response("42", "127.0.0.2")).ok());
  // A second registration changes nothing: the row keeps the first address and version, as the
  // query below shows.
  EXPECT_EQ(hosts_.Register("1.9.0", Response("42", "127.0.0.9")), DuplicateError("该机器已经注册监控agent"));
  EXPECT_EQ(db_.Psql("SELECT host_id, ip, monitor_version FROM monitor_host_lists"), "42|127.0.0.2|1.8.2\n");

  // Backdating the row makes the next update's new registration time visible; otherwise today's
  // date would already be there from `Register`.
  db_.Psql("UPDATE monitor_host_lists SET monitor_regist_time = '2000-01-01 00:00:00'");
  ASSERT_TRUE(hosts_.UpdateAgent("42", "", Response("42", "")).ok());
  std::string row = db_.Psql("SELECT ip, monitor_version, monitor_regist_time FROM monitor_host_lists");
  // The prefix is 16 characters long: 9 for the ip, 5 for the version and two separators.
  EXPECT_EQ(row.substr(0, 16), "127.0.0.2|1.8.2|");
  // Only the first ten characters, the date, are compared, since the exact second of the update is
  // unknown here.
  EXPECT_NE(row.find(base::ServiceZoneNow().StoredText().substr(0, 10)), std::string::npos) << row;
  ASSERT_TRUE(hosts_.UpdateAgent("42", "1.9.0", Response("42", "127.0.0.3")).ok());
  ASSERT_TRUE(hosts_.UpdateAgent("77", "1.9.0", Response("77", "127.0.0.7")).ok());  // no row: no registration
  EXPECT_EQ(db_.Psql("SELECT host_id, ip, monitor_version FROM monitor_host_lists"), "42|127.0.0.3|1.9.0\n");

  EXPECT_TRUE(hosts_.Exists(42).value());
  auto unknown = hosts_.Exists(43);  // an unknown host is no error
  ASSERT_TRUE(unknown.ok()) << unknown.status().message();
  EXPECT_FALSE(*unknown);

  ASSERT_TRUE(hosts_.Register("1", Response("50", "127.0.0.50")).ok());
  auto all = hosts_.ListAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all.value()[0].host_id, 50);  // newest first

  ASSERT_TRUE(hosts_.Remove("42", Response("42", "127.0.0.3")).ok());
  // Removing a host that is already gone also succeeds.
  ASSERT_TRUE(hosts_.Remove("42", Response("42", "127.0.0.3")).ok());
  EXPECT_FALSE(hosts_.Exists(42).value());
  pool_.reset();
  EXPECT_EQ(hosts_.Exists(42).status(), UnavailableError("database not initialized"));
}

// Six threads race to register the same new id in each of five rounds (100 to 104). Exactly one
// call may succeed, and the table must agree with that count.
TEST_F(HostStoreTest, SimultaneousRegistrationsOfOneHostLeaveOneRow) {
  for (int round = 0; round < 5; ++round) {
    std::string id = std::to_string(100 + round);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
      // The lambda borrows `id` and `ok` by reference, so the threads have to be joined before the
      // round ends.
      threads.emplace_back([&] {
        if (hosts_.Register("1.0", Response(id, "127.0.1." + id)).ok()) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(db_.Psql("SELECT count(*) FROM monitor_host_lists WHERE host_id = " + id), "1\n");
  }
}

class OverviewStoreTest : public testing_support::StoreTest {
 protected:
  // Adds one alert row. An empty `end` stands for an alert that is still firing, and
  // `complete_time` is left empty even for completed ones.
  void Insert(const std::string& ip, const std::string& level, const std::string& time, const std::string& end = "",
              const std::string& state = "待确认", const std::string& metric = "cpu") {
    // The counter is shared by all tests in the process, so no two inserted alerts have the same
    // name.
    static int n = 0;
    db_.Psql("INSERT INTO alerts (alert_name, group_id, ip, alert_level, metric, alert_time, alert_end_time, "
             "handle_state, complete_time) VALUES ('a" + std::to_string(n++) + "', 'g', '" + ip + "', '" + level +
             "', '" + metric + "', '" + time + "', '" + end + "', '" + state + "', '')");
  }
  // Callers pass days 1 to 5, which exist in every month.
  std::string ThisMonth(int day) const {
    base::CivilTime now = base::ServiceZoneNow().Civil();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d 10:00:00", static_cast<long long>(now.year), now.month, day);
    return buf;
  }
  // Day 28 exists in every month, so no month lengths are needed. January steps back to December
  // of the year before: in 2024-01 the result is 2023-12-28 23:59:59.
  std::string LastMonth() const {
    base::CivilTime now = base::ServiceZoneNow().Civil();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-28 23:59:59", static_cast<long long>(now.month == 1 ? now.year - 1 : now.year),
                  now.month == 1 ? 12 : now.month - 1);
    return buf;
  }

  OverviewStore overview_{Pool()};
};

TEST_F(OverviewStoreTest, CurrentMonthCountsFoldOtherLevels) {
  // For the two visible hosts this month holds three 严重 alerts plus 致命, info and an empty level,
  // six in all. The last three fold into 其他.
  for (int i = 0; i < 3; ++i) Insert("127.0.0.2", "严重", ThisMonth(1));
  Insert("127.0.0.2", "致命", ThisMonth(1), "", "待确认", "mem");
  Insert("127.0.0.3", "info", ThisMonth(1), "", "待确认", "mem");
  Insert("127.0.0.3", "", ThisMonth(1));
  Insert("127.0.0.2", "严重", LastMonth());
  Insert("127.0.0.9", "紧急", ThisMonth(1));  // not visible to the caller

  // The repeated address must not count its alerts twice; the total stays 6.
  AddressList ips = {"127.0.0.2", "127.0.0.3", "127.0.0.2"};
  EXPECT_EQ(overview_.CountThisMonth(ips).value(), 6);
  auto levels = overview_.CountThisMonthByLevel(ips);
  ASSERT_TRUE(levels.ok());
  ASSERT_EQ(levels->size(), 2u);
  EXPECT_EQ(levels.value()[0].name, "严重");
  EXPECT_EQ(levels.value()[0].count, 3);
  EXPECT_EQ(levels.value()[1].name, "其他");
  EXPECT_EQ(levels.value()[1].count, 3);
  auto metrics = overview_.CountThisMonthByMetric(ips);
  ASSERT_TRUE(metrics.ok());
  int64_t sum = 0;
  for (const auto& m : metrics.value()) sum += m.count;
  // The groups are cpu, with 3 + 1 alerts, and mem, with 2.
  EXPECT_EQ(metrics->size(), 2u);
  EXPECT_EQ(sum, 6);

  // An empty address list means that nothing is visible, not that the filter is off.
  EXPECT_EQ(overview_.CountThisMonth({}).value(), 0);
  EXPECT_TRUE(overview_.CountThisMonthByLevel({})->empty());
  EXPECT_EQ(overview_.CountThisMonthByLevel({"127.0.0.9"})->size(), 1u);  // kept levels only: no "其他"
}

TEST_F(OverviewStoreTest, ShortListsAndLineChart) {
  // Of the 14 rows, 13 belong to 127.0.0.2. Twelve of those have no end time: these ten, the
  // confirmed one and the completed one.
  for (int i = 0; i < 10; ++i) Insert("127.0.0.2", "严重", ThisMonth(2));
  Insert("127.0.0.2", "严重", ThisMonth(3), "", "已确认");                        // firing, confirmed
  Insert("127.0.0.2", "警告", ThisMonth(3), ThisMonth(4), "已确认");             // waiting
  Insert("127.0.0.2", "警告", ThisMonth(3), ThisMonth(4), "待确认");             // waiting
  Insert("127.0.0.2", "紧急", ThisMonth(4), "", "已完成");                       // completed, still firing
  Insert("127.0.0.3", "紧急", ThisMonth(4), ThisMonth(5), "已完成");             // not visible

  AddressList ips = {"127.0.0.2"};
  EXPECT_EQ(overview_.FiringAlerts(6, ips)->size(), 6u);
  // A limit of 0 returns every match, whereas 6 above cuts the same twelve down to six.
  EXPECT_EQ(overview_.FiringAlerts(0, ips)->size(), 12u);
  auto waiting = overview_.WaitingAlerts(0, ips);
  ASSERT_EQ(waiting->size(), 2u);
  for (const auto& a : waiting.value()) EXPECT_FALSE(a.alert_end_time.empty());
  auto completed = overview_.CompletedAlerts(6, ips);
  ASSERT_EQ(completed->size(), 1u);
  EXPECT_EQ(completed.value()[0].alert_level, "紧急");
  EXPECT_TRUE(overview_.FiringAlerts(6, {})->empty());

  // The range runs from 1970 to 2100, so it takes in all the seeded days whatever the current date
  // is.
  auto start = base::UnixTimeToShanghai("0").value();
  auto end = base::UnixTimeToShanghai("4102444800000").value();  // 2100-01-01
  auto line = overview_.CountDailyByLevel(start, end, ips);
  ASSERT_TRUE(line.ok());
  ASSERT_EQ(line->size(), 4u);  // day 2 严重; day 3 严重 and 警告; day 4 紧急
  EXPECT_EQ(line.value()[0].date, ThisMonth(2).substr(0, 10));
  // The ten alerts of day 2 share a level and so form one entry. Entries come in date order, which
  // puts day 4 last; the order of the two levels within day 3 is not checked.
  EXPECT_EQ(line.value()[0].count, 10);
  EXPECT_EQ(line.value()[3].name, "紧急");
}

TEST_F(OverviewStoreTest, DistinctLevelsOfRulesAndAlerts) {
  // With no alerts the result is an empty list, not an error.
  EXPECT_EQ(overview_.AlertLevels().value(), std::vector<std::string>{});
  for (const char* level : {"严重", "警告", "严重", "", "紧急", "警告"}) Insert("127.0.0.2", level, ThisMonth(1));
  auto alert_levels = overview_.AlertLevels();
  ASSERT_TRUE(alert_levels.ok());
  // Six rows give four distinct levels in UTF-8 byte order: the empty one, then 严 (E4), 紧 (E7) and
  // 警 (E8).
  EXPECT_EQ(alert_levels.value(), (std::vector<std::string>{"", "严重", "紧急", "警告"}));
  // A level never set reads as the empty one, as before.
  db_.Psql("UPDATE alerts SET alert_level = NULL WHERE alert_level IN ('', '紧急')");
  EXPECT_EQ(overview_.AlertLevels().value(), (std::vector<std::string>{"", "严重", "警告"}));
  db_.Psql("INSERT INTO rules (alert_name, severity) VALUES ('x', '警告'), ('y', '警告'), ('z', '紧急')");
  auto rule_levels = overview_.RuleLevels();
  ASSERT_TRUE(rule_levels.ok());
  EXPECT_EQ(rule_levels.value(), (std::vector<std::string>{"紧急", "警告"}));  // byte-wise order
}

}  // namespace
}  // namespace qpm::store
