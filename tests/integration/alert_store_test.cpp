// The alert store against a real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/alert_store.h"
#include "integration/store_fixture.h"
#include "base/page.h"
#include "store/rows.h"

namespace qpm::store {
namespace {

// The group is derived from the name and no end time is set, so two alerts of one name and address
// share the name, group and address triple and both count as firing.
model::Alert NewAlert(const std::string& name, const std::string& ip, const std::string& time = "2024-05-01 08:30:00") {
  model::Alert a;
  a.alert_name = name;
  a.group_id = "g-" + name;
  a.ip = ip;
  a.alert_level = "严重";
  a.metric = "cpu";
  a.alert_time = time;
  a.handle_state = "待确认";
  return a;
}

// The kinds of listing the tables name; a search's state word chooses its kind.
enum class AlertKind { kPlainList, kAnyState, kFiring, kWaiting, kCompleted };

// The eight search texts of the tables: name, address, level, handling state, the alert_time
// range and the alert_end_time range.
struct AlertFilter {
  std::string alert_name, ip, level, handle_state, alert_start, alert_end, end_start, end_end;
};

// The listing of a kind and filter; `search` holds the search the listing points to.
AlertListing ListingOf(AlertKind kind, const AlertFilter& f, model::AlertSearch& search,
                       std::vector<std::string> addresses, std::optional<base::PageRequest> page = std::nullopt) {
  // Indexed by the numeric value of AlertKind, so the order here must follow the enum: kFiring is
  // 2 and picks "活跃".
  const char* words[] = {"", "任意", "活跃", "待处理", "已处理"};
  search = model::AlertSearch{f.alert_name, f.ip, f.level, f.handle_state, words[static_cast<int>(kind)],
                              {f.alert_start, f.alert_end}, {f.end_start, f.end_end}};
  // The listing keeps the address of the caller's `search`, which must therefore outlive it;
  // filling that object again changes what an earlier listing looks for. The plain list gets a
  // null pointer, so its filter texts have no effect.
  return AlertListing{kind == AlertKind::kPlainList ? nullptr : &search, std::move(addresses), page};
}

class AlertStoreTest : public testing_support::StoreTest {
 protected:
  // Takes a copy, so the caller's object keeps its id; the returned one carries the id that Add
  // filled in. EXPECT is used because gtest's ASSERT macros need a function returning void.
  model::Alert Stored(model::Alert a) {
    EXPECT_TRUE(alerts_.Add(a).ok());
    return a;
  }

  // The whole list of a kind and filter, newest first, with its count: what the paged, address
  // filtered listing must agree with.
  Result<Listed<model::Alert>> WholeList(AlertKind kind, const AlertFilter& filter) {
    std::vector<std::string> every_address;  // the whole list: every stored address is permitted
    std::istringstream lines(db_.Psql("SELECT DISTINCT ip FROM alerts"));
    for (std::string line; std::getline(lines, line);) every_address.push_back(line);
    model::AlertSearch search;
    QPM_ASSIGN_OR_RETURN(VisibleAlerts all, alerts_.ListVisible(ListingOf(kind, filter, search, every_address)));
    return Listed<model::Alert>{std::move(all.items), all.total};
  }

  AlertStore alerts_{Pool()};
};

TEST_F(AlertStoreTest, OneFiringRowPerNameGroupAndAddress) {
  model::Alert first = Stored(NewAlert("cpu", "127.0.0.2"));
  EXPECT_GT(first.id, 0);
  model::Alert again = NewAlert("cpu", "127.0.0.2");
  // The first alert has not ended yet, so a second one with the same triple is refused, and the
  // refused object must keep id 0.
  Status err = alerts_.Add(again);
  EXPECT_EQ(err, DuplicateError("重复键违反唯一约束"));
  EXPECT_EQ(again.id, 0);

  model::Alert ended;
  ended.alert_end_time = "2024-05-01 09:00:00";
  // Just the end time is set in `ended`; fields left empty must not overwrite the row, as the 待确认
  // in the query result below shows. Ending the row also frees the triple for the next Add.
  ASSERT_TRUE(alerts_.UpdateNewest("cpu", "g-cpu", "127.0.0.2", ended).ok());
  model::Alert next = Stored(NewAlert("cpu", "127.0.0.2"));
  EXPECT_GT(next.id, first.id);

  // Only the newest row of the three texts is ended.
  ended.alert_end_time = "2024-05-01 10:00:00";
  ASSERT_TRUE(alerts_.UpdateNewest("cpu", "g-cpu", "127.0.0.2", ended).ok());
  EXPECT_EQ(db_.Psql("SELECT id, alert_end_time, handle_state FROM alerts ORDER BY id"),
            std::to_string(first.id) + "|2024-05-01 09:00:00|待确认\n" + std::to_string(next.id) +
                "|2024-05-01 10:00:00|待确认\n");
  ASSERT_TRUE(alerts_.UpdateNewest("nothing", "x", "y", ended).ok());

  // Many triples at once, likewise: the newest row of each, an unknown triple changing nothing.
  model::Alert third = Stored(NewAlert("cpu", "127.0.0.2"));
  model::Alert other = Stored(NewAlert("mem", "127.0.0.3"));
  // The three lists are read in parallel: position 0 of each gives cpu, g-cpu, 127.0.0.2. Of the
  // three cpu rows just `third` may receive 11:00; the two older ones keep 09:00 and 10:00.
  ASSERT_TRUE(alerts_.EndNewest({"cpu", "nothing", "mem"}, {"g-cpu", "x", "g-mem"}, {"127.0.0.2", "y", "127.0.0.3"},
                                "2024-05-01 11:00:00")
                  .ok());
  EXPECT_EQ(db_.Psql("SELECT id, alert_end_time FROM alerts ORDER BY id"),
            std::to_string(first.id) + "|2024-05-01 09:00:00\n" + std::to_string(next.id) + "|2024-05-01 10:00:00\n" +
                std::to_string(third.id) + "|2024-05-01 11:00:00\n" + std::to_string(other.id) +
                "|2024-05-01 11:00:00\n");
}

TEST_F(AlertStoreTest, HandleStateChangesOnlyTheGivenFieldsOfTheGivenAddresses) {
  model::Alert a = Stored(NewAlert("mem", "127.0.0.3"));
  model::Alert other = Stored(NewAlert("cpu", "127.0.0.4"));
  model::Alert change;
  change.handle_state = "已确认";
  change.confirm_time = "2024-05-02 10:00:00";
  const std::vector<std::string> mine = {"127.0.0.2", "127.0.0.3"};
  // True means a row was changed. An address outside the list, an unknown id and an empty list
  // must all give false as an ordinary value, not an error.
  EXPECT_EQ(alerts_.UpdateByIdWithin(a.id, mine, change).value(), true);
  EXPECT_EQ(alerts_.UpdateByIdWithin(other.id, mine, change).value(), false);  // another address
  EXPECT_EQ(alerts_.UpdateByIdWithin(987654, mine, change).value(), false);
  EXPECT_EQ(alerts_.UpdateByIdWithin(a.id, {}, change).value(), false);
  EXPECT_EQ(db_.Psql("SELECT alert_name, alert_level, handle_state, confirm_time FROM alerts ORDER BY id"),
            "mem|严重|已确认|2024-05-02 10:00:00\ncpu|严重|待确认|\n");
}

TEST_F(AlertStoreTest, SearchesFilterByPartsLevelsStatesAndRanges) {
  // 1714523400000 is 2024-05-01 08:30:00 in Shanghai.
  Stored(NewAlert("cpu-load", "127.0.0.1", "2024-05-01 08:30:00"));
  Stored(NewAlert("cpu-temp", "127.0.0.11", "2024-05-03 08:30:00"));
  model::Alert mem = NewAlert("mem", "127.0.0.110", "2024-05-05 08:30:00");
  mem.alert_level = "警告";
  mem = Stored(mem);
  model::Alert done = NewAlert("disk", "127.0.0.4", "2024-05-02 08:30:00");
  done.alert_end_time = "2024-05-02 09:00:00";
  done.handle_state = "已完成";
  Stored(done);
  // Ended like `disk` but not completed: the waiting kind must find this row and the completed
  // kind must not.
  model::Alert confirmed = NewAlert("net", "127.0.0.5", "2024-05-02 08:30:00");
  confirmed.alert_end_time = "2024-05-02 09:00:00";
  confirmed.handle_state = "已确认";
  Stored(confirmed);
  // Stored last but dated as early as cpu-load. The expected lists put it first, which ties the
  // order to the latest stored row, not to the latest alert_time.
  model::Alert firing_confirmed = NewAlert("swap", "127.0.0.6");
  firing_confirmed.handle_state = "已确认";
  Stored(firing_confirmed);

  // Joins names and total into one text, so two matches read "swap,net,2" and none reads "0";
  // order and count are checked in a single comparison.
  auto names = [](const Result<Listed<model::Alert>>& r) {
    std::string out;
    for (const auto& a : r->items) out += a.alert_name + ",";
    return out + std::to_string(r->total);
  };
  // Both ends of a range belong to it: 1714523400000 is the exact time of cpu-load and
  // 1714696200000, two days later, that of cpu-temp, and both are expected. With the end left
  // empty the whole range is dropped, so the two alerts dated before its start come back as well.
  struct Case {
    const char* what;
    AlertKind kind;
    AlertFilter filter;
    const char* want;
  } cases[] = {
      {"firing, all", AlertKind::kFiring, {}, "swap,mem,cpu-temp,cpu-load,4"},
      {"address part", AlertKind::kFiring, {"", "127.0.0.1", "", "", "", "", "", ""}, "mem,cpu-temp,cpu-load,3"},
      {"name part", AlertKind::kFiring, {"cpu", "", "", "", "", "", "", ""}, "cpu-temp,cpu-load,2"},
      {"exact level", AlertKind::kFiring, {"", "", "警告", "", "", "", "", ""}, "mem,1"},
      {"alert range", AlertKind::kFiring, {"", "", "", "", "1714523400000", "1714696200000", "", ""}, "swap,cpu-temp,cpu-load,3"},
      {"range with empty end", AlertKind::kFiring, {"", "", "", "", "1714696200000", "", "", ""}, "swap,mem,cpu-temp,cpu-load,4"},
      {"bad range, other filters kept", AlertKind::kFiring, {"cpu", "", "", "", "abc", "1", "", ""}, "cpu-temp,cpu-load,2"},
      {"completed", AlertKind::kCompleted, {}, "disk,1"},
      {"waiting", AlertKind::kWaiting, {}, "net,1"},
      {"waiting, completed state", AlertKind::kWaiting, {"", "", "", "已完成", "", "", "", ""}, "0"},
      {"end range", AlertKind::kAnyState, {"", "", "", "", "", "", "1714608000000", "1714694399000"}, "net,disk,2"},
      {"any", AlertKind::kAnyState, {"", "", "", "已确认", "", "", "", ""}, "swap,net,2"},
  };
  for (const auto& c : cases) {
    auto r = WholeList(c.kind, c.filter);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
    EXPECT_EQ(names(r), c.want) << c.what;
  }

  // The waiting kind is the exception: where the firing case above ignores a bad range, this one
  // must fail and name the text it could not read.
  auto bad = WholeList(AlertKind::kWaiting, {"", "", "", "", "abc", "1", "", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status(), InvalidInputError("invalid number \"abc\""));
}

// The parts are looked for as the characters they are: "%", "_" and "\\" are no wildcards.
TEST_F(AlertStoreTest, SearchPartsMatchWildcardCharactersLiterally) {
  // Three names have a twin that matches only if the special character were treated as one: k_f as
  // a pattern would also find diskxfull, 100% would find cpu 1000, and h\t with the backslash as
  // an escape would find pathtmp.
  for (const char* name : {"disk_full", "diskxfull", "cpu 100%", "cpu 1000", "path\\tmp", "pathtmp", "a\\%b"}) {
    Stored(NewAlert(name, "127.0.0.1"));
  }
  Stored(NewAlert("v6", "fe80::1%eth0"));
  Stored(NewAlert("v6-other", "fe80::1beth0"));
  struct Case {
    const char* what;
    AlertFilter filter;
    std::set<std::string> want;
  } cases[] = {
      {"underscore in a name", {"k_f", "", "", "", "", "", "", ""}, {"disk_full"}},
      {"percent in a name", {"100%", "", "", "", "", "", "", ""}, {"cpu 100%"}},
      {"backslash in a name", {"h\\t", "", "", "", "", "", "", ""}, {"path\\tmp"}},
      {"backslash before percent", {"\\%", "", "", "", "", "", "", ""}, {"a\\%b"}},
      {"a lone percent", {"%", "", "", "", "", "", "", ""}, {"cpu 100%", "a\\%b"}},
      {"a lone underscore", {"_", "", "", "", "", "", "", ""}, {"disk_full"}},
      {"percent in an address", {"", "1%e", "", "", "", "", "", ""}, {"v6"}},
  };
  for (const auto& c : cases) {
    auto r = WholeList(AlertKind::kAnyState, c.filter);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
    std::set<std::string> got;
    for (const auto& a : r->items) got.insert(a.alert_name);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(AlertStoreTest, FiringListAndFailuresAreReported) {
  model::Alert a = Stored(NewAlert("a", "127.0.0.2")), b = Stored(NewAlert("b", "127.0.0.3"));
  model::Alert ended;
  ended.alert_end_time = "2024-05-01 09:00:00";
  ASSERT_TRUE(alerts_.UpdateNewest("a", "g-a", "127.0.0.2", ended).ok());
  auto firing = alerts_.ListFiring();
  ASSERT_TRUE(firing.ok()) << firing.status().message();
  ASSERT_EQ(firing->size(), 1u);
  EXPECT_EQ(firing->front().id, b.id);

  db_.Psql("DROP TABLE alerts");
  EXPECT_EQ(alerts_.ListFiring().status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(alerts_.Add(a).code(), StatusCode::kUnavailable);
}

// The listing of the alert routes reads only the caller's rows and one page of them in SQL. It must
// answer exactly what reading the whole search, keeping the caller's addresses in memory and
// cutting the page from that list answers: the same rows in the same order, the same totals and
// the same paging errors.
TEST_F(AlertStoreTest, VisiblePagesInSqlEqualThePagingOfTheWholeList) {
  // 60 alerts; the caller sees two addresses. The others lie between them: an unmonitored host, an
  // address that holds a permitted one as a part (127.0.0.20), one that is part of a permitted one.
  const std::vector<std::string> ips = {"127.0.0.2", "127.0.0.3", "127.0.0.20", "127.0.0.4", "127.0.0.5", "127.0.0."};
  const char* states[] = {"待确认", "已确认", "已完成"};
  const char* levels[] = {"严重", "警告", "紧急"};
  // The remainders spread the properties over the rows: i % 6 picks the address, so the two
  // permitted ones hold 20 of the 60 rows, and i % 4 == 1 leaves 15 firing, 5 of them visible (i =
  // 9, 21, 33, 45, 57).
  for (int i = 0; i < 60; ++i) {
    model::Alert a = NewAlert(i % 4 ? "cpu-" + std::to_string(i % 3) : "mem", ips[static_cast<size_t>(i % 6)],
                              "2024-05-0" + std::to_string(1 + i % 9) + " 08:30:00");
    // A group of its own keeps each row clear of the one-firing-row rule, however often name and
    // address repeat.
    a.group_id = "g-" + std::to_string(i);
    a.handle_state = states[i % 3];
    // Taking i % 5 first keeps the level from moving in step with the state, which uses i % 3:
    // rows 0 and 5 share a level but differ in state.
    a.alert_level = levels[i % 5 % 3];
    if (i % 4 != 1) a.alert_end_time = "2024-05-20 09:00:00";
    Stored(a);
  }
  // Out of order and with one address twice: neither may reorder the rows or count them double.
  const std::vector<std::string> permitted = {"127.0.0.4", "127.0.0.2", "127.0.0.2"};
  const std::set<std::string> permitted_set(permitted.begin(), permitted.end());

  struct Kind {
    const char* what;
    AlertKind kind;
  } kinds[] = {{"any", AlertKind::kAnyState},
               {"firing", AlertKind::kFiring},
               {"waiting", AlertKind::kWaiting},
               {"completed", AlertKind::kCompleted},
               {"all", AlertKind::kPlainList}};
  struct Filter {
    const char* what;
    // The valid range runs from 2024-05-01 to 2024-05-08, 08:30 Shanghai time, so it drops the
    // rows dated 05-09. The bad range fails in the waiting kind and is ignored in the other
    // searches.
    AlertFilter filter;
  } filters[] = {{"none", {}},
                 {"name and level", {"cpu", "", "严重", "", "", "", "", ""}},
                 {"address part", {"", "127.0.0.2", "", "", "", "", "", ""}},
                 {"handling state", {"", "", "", "已确认", "", "", "", ""}},
                 {"alert range", {"", "", "", "", "1714523400000", "1715128200000", "", ""}},
                 {"bad range", {"mem", "", "", "", "abc", "1", "", ""}}};
  struct Page {
    // Values near INT64_MAX check that the paging arithmetic does not wrap: INT64_MAX / 2 + 1 is
    // 2^62, and twice that is 2^63, one more than an int64_t holds.
    int64_t size, page;  // -1/-1: no paging, the whole list
  } pages[] = {{-1, -1}, {0, 0}, {3, 1}, {3, 2}, {4, 3}, {7, 2}, {1, 9}, {5, 4}, {10, 2}, {2, 40}, {-3, 2},
               {INT64_MAX, 2}, {2, INT64_MAX}, {INT64_MAX / 2 + 1, 2}};

  int hidden_between = 0, pages_with_rows = 0, page_errors = 0;  // the table must exercise each of these
  auto ids = [](const std::vector<model::Alert>& list) {
    std::string out;
    for (const auto& a : list) out += std::to_string(a.id) + " ";
    return out;
  };
  for (const auto& k : kinds) {
    for (const auto& f : filters) {
      if (k.kind == AlertKind::kPlainList && f.filter.alert_name != "") continue;  // the plain list takes no filter
      Result<Listed<model::Alert>> whole = WholeList(k.kind, f.filter);
      model::AlertSearch search;
      AlertListing counting = ListingOf(k.kind, f.filter, search, permitted);
      // Also asks for `selected`, the number of matches before the address restriction, which must
      // equal the total of the whole list.
      counting.count_selected = true;
      auto counted = alerts_.ListVisible(counting);
      ASSERT_EQ(whole.ok(), counted.ok()) << k.what << "/" << f.what;
      // Expected for the waiting kind with the bad range: both calls must fail alike, and there
      // are no pages to compare.
      if (!whole.ok()) {
        EXPECT_EQ(counted.status(), whole.status()) << k.what << "/" << f.what;
        continue;
      }
      EXPECT_EQ(counted->selected, whole->total) << k.what << "/" << f.what;
      std::vector<model::Alert> visible;
      for (const auto& a : whole->items) {
        if (permitted_set.count(a.ip)) {
          visible.push_back(a);
        } else if (!visible.empty()) {
          // Counts hidden rows that follow a visible one. Such gaps are what would shift a page
          // cut before the addresses were filtered.
          ++hidden_between;
        }
      }
      for (const auto& p : pages) {
        std::string where = std::string(k.what) + "/" + f.what + "/size " + std::to_string(p.size) + "/page " +
                            std::to_string(p.page);
        // Two separate requests with the same numbers: old_q goes to SlicePage and new_q to the
        // listing, so neither call can affect the other, and the page the listing reports is
        // compared with old_q afterwards.
        base::PageRequest old_q, new_q;
        old_q.size = new_q.size = p.size;
        old_q.number = new_q.number = p.page;
        const bool paged = p.size != -1 || p.page != -1;
        auto read = alerts_.ListVisible(ListingOf(k.kind, f.filter, search, permitted,
                                                  paged ? std::optional<base::PageRequest>(new_q) : std::nullopt));
        if (!paged) {
          ASSERT_TRUE(read.ok()) << where << ": " << read.status().message();
          EXPECT_EQ(read->total, static_cast<int64_t>(visible.size())) << where;
          EXPECT_EQ(ids(read->items), ids(visible)) << where;
          continue;
        }
        auto old_page = base::SlicePage(old_q, visible, static_cast<int64_t>(visible.size()));
        pages_with_rows += old_page.ok() && !old_page->empty();
        page_errors += !old_page.ok();
        // A page beyond the visible alerts is the listing's error, as it is the slice's.
        EXPECT_EQ(read.status(), old_page.status()) << where;
        if (!read.ok()) continue;
        EXPECT_EQ(read->total, static_cast<int64_t>(visible.size())) << where;
        // The status check above does not stop the test, so a failed slice can still get here and
        // must not be dereferenced.
        EXPECT_EQ(ids(read->items), old_page.ok() ? ids(*old_page) : "") << where;
        EXPECT_EQ(read->page.size, old_q.size) << where;
        EXPECT_EQ(read->page.number, old_q.number) << where;
      }
    }
  }

  // Without these the comparisons could pass on empty lists alone if the rows or filters were
  // changed.
  EXPECT_GT(hidden_between, 0);
  EXPECT_GT(pages_with_rows, 50);
  EXPECT_GT(page_errors, 20);

  // No permitted address: nothing is visible, and only the first page exists.
  model::AlertSearch search;
  base::PageRequest first, second;
  second.number = 2;
  // An empty address list means that no row is permitted, not that the restriction is absent. Page
  // 1 is then an empty success, while page 2 is out of range.
  auto none = alerts_.ListVisible(ListingOf(AlertKind::kPlainList, {}, search, {}, first));
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(alerts_.ListVisible(ListingOf(AlertKind::kPlainList, {}, search, {}, second)).status(),
            OutOfRangeError("页码超出"));
}

TEST_F(AlertStoreTest, ListingsLogTheirStepsAsTheWholeListsDid) {
  testing_support::LogCapture log;
  model::AlertSearch search;
  ASSERT_TRUE(alerts_.ListVisible(ListingOf(AlertKind::kPlainList, {}, search, {})).ok());
  EXPECT_NE(log.Text().find("QueryAlerts called"), std::string::npos);
  EXPECT_NE(log.Text().find("QueryAlerts: using new DAO implementation"), std::string::npos);

  // A bad range: logged twice (as the list and its count each logged it) and dropped, except in the
  // waiting search, which logs it once and fails.
  struct Case {
    AlertKind kind;
    size_t lines;
    bool fails;
  } cases[] = {{AlertKind::kAnyState, 2, false}, {AlertKind::kFiring, 2, false}, {AlertKind::kCompleted, 2, false},
               {AlertKind::kWaiting, 1, true}};
  for (const auto& c : cases) {
    log.Clear();
    // The address list is empty, so the range must be checked even when no row could be visible.
    auto selection = alerts_.ListVisible(ListingOf(c.kind, {"", "", "", "", "abc", "1", "", ""}, search, {}));
    EXPECT_EQ(!selection.ok(), c.fails) << static_cast<int>(c.kind);
    if (c.fails) {
      EXPECT_EQ(selection.status(), InvalidInputError("invalid number \"abc\""));
    }
    std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find("时间戳转换失败：invalid number"); at != std::string::npos;
         at = text.find("时间戳转换失败：invalid number", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.lines) << static_cast<int>(c.kind);
  }

  db_.Psql("DROP TABLE alerts");
  // An address is permitted here, and the lost table must surface as an error and not as an empty
  // list.
  EXPECT_EQ(alerts_.ListVisible(ListingOf(AlertKind::kPlainList, {}, search, {"127.0.0.2"})).status().code(),
            StatusCode::kUnavailable);
}

}  // namespace
}  // namespace qpm::store
