// The alert collector: reply decoding, time conversion, and the comparison cycle against a real
// PostgreSQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "store/alert_store.h"
#include "http/envelope.h"
#include "http/server.h"
#include "integration/store_fixture.h"
#include "integration/wait.h"
#include "service/alerts/alert_collector.h"

namespace qpm::service {
namespace {
using namespace std::chrono_literals;
using testing_support::WaitFor;

clients::ReportedAlert Reported(const std::string& name, const std::string& instance,
                                const std::string& active_at = "2024-05-01T00:30:00Z") {
  clients::ReportedAlert r;
  r.alert_name = name;
  r.group = "g-" + name;
  r.instance = instance;
  r.severity = "严重";
  r.state = "firing";
  r.active_at = active_at;
  return r;
}

TEST(AlertReplies, OnlyASuccessfulReplyCountsAndOnlyFiringAlertsAreKept) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: success
    size_t firing;
  } cases[] = {
      {R"({"status":"success","data":{"alerts":[{"labels":{"alertname":"a","instance":"h:9100"},"state":"firing",
          "activeAt":"2024-05-01T00:30:00Z"},{"labels":{"alertname":"b"},"state":"pending"}]}})", nullptr, 1},
      {R"({"status":"success","data":{"alerts":[]}})", nullptr, 0},
      {R"({"status":"error","error":"boom"})", "tamex-monitor answered status \"error\"", 0},
      {"<html>maintenance</html>", "syntax error", 0},
      {"", "syntax error", 0},
      // Pending alerts only: a well-formed reply with nothing firing.
      {R"({"status":"success","data":{"alerts":[{"labels":{},"state":"pending"}]}})", nullptr, 0},
      // The reply is read in one pass: the status may come last, and lists of the same name
      // elsewhere are not alerts.
      {R"({"data":{"alerts":[{"state":"firing"},{"state":"firing","labels":{"alerts":[{"state":"firing"}]}}]},
          "extra":{"data":{"alerts":[{"state":"firing"}]}},"status":"success"})", nullptr, 2},
      {R"({"data":{"alerts":[{"state":"firing"}]},"status":"error"})", "tamex-monitor answered status \"error\"", 0},
  };
  for (const auto& c : cases) {
    auto r = clients::DecodeAlerts(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.status().code(), StatusCode::kUnavailable) << c.body;  // the monitoring server is failing
      EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->size(), c.firing);
    }
  }
}

// A successful status with a body of another shape is a failed fetch, never "nothing firing":
// nothing firing would end every open occurrence.
const char* const kMisshapenReplies[] = {
    R"({"status":"success"})",
    R"({"status":"success","data":null})",
    R"({"status":"success","data":[]})",
    R"({"status":"success","data":{}})",
    R"({"status":"success","data":{"alerts":null}})",
    R"({"status":"success","data":{"alerts":{"0":{}}}})",
    R"({"status":"success","data":{"alerts":"none"}})",
    R"({"status":"success","data":{"alerts":[{"labels":{},"state":"firing"},7]}})",
    R"({"status":"success","data":{"alerts":[null]}})",
    R"({"status":"success","data":{"alerts":[{"labels":"cpu","state":"firing"}]}})",
    R"({"status":"success","data":{"alerts":[{"labels":{},"annotations":["x"],"state":"firing"}]}})",
    R"({"status":"success","data":{"alerts":[{"labels":null,"state":"pending"}]}})",
};

TEST(AlertReplies, AReplyOfTheWrongShapeIsAFailedFetch) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {kMisshapenReplies[0], R"(tamex-monitor reply: field "data" is missing)"},
      {kMisshapenReplies[1], R"(tamex-monitor reply: field "data": expected an object, got null)"},
      {kMisshapenReplies[2], R"(tamex-monitor reply: field "data": expected an object, got an array)"},
      {kMisshapenReplies[3], R"(tamex-monitor reply: field "data.alerts" is missing)"},
      {kMisshapenReplies[4], R"(tamex-monitor reply: field "data.alerts": expected an array, got null)"},
      {kMisshapenReplies[5], R"(tamex-monitor reply: field "data.alerts": expected an array, got an object)"},
      {kMisshapenReplies[6], R"(tamex-monitor reply: field "data.alerts": expected an array, got a string)"},
      {kMisshapenReplies[7], R"(tamex-monitor reply: field "data.alerts[1]": expected an object, got the number 7)"},
      {kMisshapenReplies[8], R"(tamex-monitor reply: field "data.alerts[0]": expected an object, got null)"},
      {kMisshapenReplies[9], R"(tamex-monitor reply: field "data.alerts[0].labels": expected an object, got a string)"},
      {kMisshapenReplies[10],
       R"(tamex-monitor reply: field "data.alerts[0].annotations": expected an object, got an array)"},
      {kMisshapenReplies[11], R"(tamex-monitor reply: field "data.alerts[0].labels": expected an object, got null)"},
  };
  static_assert(std::size(cases) == std::size(kMisshapenReplies));
  for (const auto& c : cases) {
    EXPECT_EQ(clients::DecodeAlerts(c.body).status(), UnavailableError(c.error)) << c.body;
  }
}

TEST(AlertTimes, ActivationTimesBecomeShanghaiText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T06:07:09Z", "2024-03-05 14:07:09"},
      {"2024-03-05T06:07:09.123456789Z", "2024-03-05 14:07:09"},
      {"2024-03-05T20:07:09+02:00", "2024-03-06 02:07:09"},
      {"2024-12-31T23:59:59-05:00", "2025-01-01 12:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcToShanghaiText(c.in).value(), c.out) << c.in;
  for (const char* bad : {"", "2024-03-05 06:07:09", "2024-03-05T06:07:09", "yesterday", "2024-13-05T06:07:09Z"}) {
    EXPECT_EQ(UtcToShanghaiText(bad).status(), InvalidInputError("invalid RFC 3339 time \"" + std::string(bad) + "\""))
        << bad;
  }
  EXPECT_EQ(AlertKey("cpu", "g1", "127.0.0.2:9100"), "cpu--g1--127.0.0.2");
  EXPECT_EQ(AlertKey("cpu", "g1", "hostname"), "cpu--g1--hostname");
}

class CollectorTest : public testing_support::StoreTest {
 protected:
  std::string Rows() {
    return db_.Psql("SELECT alert_name, ip, alert_time, alert_end_time <> '', handle_state FROM alerts ORDER BY id");
  }
  // A collector on a monitoring server at `address`; the pause after a restart is one period
  // unless given.
  std::unique_ptr<AlertCollector> Collector(const std::string& address, std::chrono::milliseconds period,
                                            std::optional<std::chrono::milliseconds> restart_pause = {}) {
    return std::make_unique<AlertCollector>(
        store::AlertStore(Pool()),
        std::make_shared<clients::MonitoringServer>(clients::MonitoringServerSettings{address}),
        CollectorSettings{period, restart_pause.value_or(period)});
  }
  std::vector<FiringAlert> ReconcileOccurrences(const std::vector<FiringAlert>& previous,
                                               const std::vector<clients::ReportedAlert>& current) {
    return reconciler_->Reconcile(previous, current);
  }

  std::unique_ptr<AlertCollector> reconciler_ = Collector("127.0.0.1:1", 30s);
};

TEST_F(CollectorTest, OccurrencesOpenOnceAndCloseWhenTheyStop) {
  clients::ReportedAlert cpu = Reported("cpu", "127.0.0.2:9100");
  std::vector<FiringAlert> prev = ReconcileOccurrences({}, {cpu, Reported("cpu", "127.0.0.2:9200")});  // two jobs, one host
  prev = ReconcileOccurrences(prev, {cpu});
  EXPECT_EQ(Rows(), "cpu|127.0.0.2|2024-05-01 08:30:00|f|待确认\n");
  ASSERT_EQ(prev.size(), 1u);

  prev = ReconcileOccurrences(prev, {});  // stopped
  EXPECT_EQ(Rows(), "cpu|127.0.0.2|2024-05-01 08:30:00|t|待确认\n");
  EXPECT_TRUE(prev.empty());
  prev = ReconcileOccurrences(prev, {Reported("cpu", "127.0.0.2:9100", "2024-05-02T00:30:00Z")});  // fires again
  EXPECT_EQ(Rows(), "cpu|127.0.0.2|2024-05-01 08:30:00|t|待确认\ncpu|127.0.0.2|2024-05-02 08:30:00|f|待确认\n");
}

TEST_F(CollectorTest, StoredFiringRowsThatAreNoLongerReportedAreClosedAtStart) {
  db_.Psql("INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time, handle_state) VALUES "
           "('old', 'g-old', '127.0.0.5', '2024-01-01 00:00:00', '', '待确认')");
  auto stored = store::AlertStore(Pool()).ListFiring();
  std::vector<FiringAlert> prev;
  for (const auto& a : *stored) prev.push_back(FiringAlertOf(a));
  ReconcileOccurrences(prev, {Reported("new", "127.0.0.6")});
  EXPECT_EQ(Rows(), "old|127.0.0.5|2024-01-01 00:00:00|t|待确认\nnew|127.0.0.6|2024-05-01 08:30:00|f|待确认\n");
}

TEST_F(CollectorTest, AnUnconvertibleTimeSkipsOnlyThatOccurrenceUntilItConverts) {
  std::vector<FiringAlert> prev =
      ReconcileOccurrences({}, {Reported("bad", "127.0.0.2", "not a time"), Reported("good", "127.0.0.3")});
  EXPECT_EQ(Rows(), "good|127.0.0.3|2024-05-01 08:30:00|f|待确认\n");
  ASSERT_EQ(prev.size(), 1u);
  prev = ReconcileOccurrences(prev, {Reported("bad", "127.0.0.2"), Reported("good", "127.0.0.3")});
  EXPECT_EQ(prev.size(), 2u);
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM alerts WHERE alert_name = 'bad'"), "1\n");
}

TEST_F(CollectorTest, AFailedSaveIsRetriedAtTheNextTick) {
  db_.Psql("ALTER TABLE alerts RENAME TO alerts_away");
  std::vector<FiringAlert> prev = ReconcileOccurrences({}, {Reported("cpu", "127.0.0.2")});
  EXPECT_TRUE(prev.empty());  // not stored, so not carried
  db_.Psql("ALTER TABLE alerts_away RENAME TO alerts");
  prev = ReconcileOccurrences(prev, {Reported("cpu", "127.0.0.2")});
  EXPECT_EQ(Rows(), "cpu|127.0.0.2|2024-05-01 08:30:00|f|待确认\n");

  // An end that cannot be written is written at the next tick.
  db_.Psql("ALTER TABLE alerts RENAME TO alerts_away");
  prev = ReconcileOccurrences(prev, {});
  ASSERT_EQ(prev.size(), 1u);
  db_.Psql("ALTER TABLE alerts_away RENAME TO alerts");
  prev = ReconcileOccurrences(prev, {});
  EXPECT_TRUE(prev.empty());
  EXPECT_EQ(Rows(), "cpu|127.0.0.2|2024-05-01 08:30:00|t|待确认\n");
}

TEST_F(CollectorTest, EndsRefusedAsABatchAreWrittenOneByOneAndOnlyTheRefusedOneWaits) {
  std::vector<FiringAlert> prev = ReconcileOccurrences({}, {Reported("good", "127.0.0.2"), Reported("bad", "127.0.0.3")});
  ASSERT_EQ(prev.size(), 2u);
  // The database refuses to end "bad", and with it any statement that ends it together with others.
  db_.Psql("CREATE FUNCTION refuse_bad_end() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.alert_name = 'bad' AND NEW.alert_end_time <> '' THEN RAISE EXCEPTION 'refused'; END IF; "
           "RETURN NEW; END $$; "
           "CREATE TRIGGER refuse_bad_end BEFORE UPDATE ON alerts FOR EACH ROW EXECUTE FUNCTION refuse_bad_end()");

  prev = ReconcileOccurrences(prev, {});  // both stopped
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(prev[0].name, "bad");
  EXPECT_EQ(db_.Psql("SELECT alert_name, alert_end_time <> '' FROM alerts ORDER BY alert_name"), "bad|f\ngood|t\n");

  db_.Psql("DROP TRIGGER refuse_bad_end ON alerts");
  prev = ReconcileOccurrences(prev, {});
  EXPECT_TRUE(prev.empty());
  EXPECT_EQ(db_.Psql("SELECT alert_name, alert_end_time <> '' FROM alerts ORDER BY alert_name"), "bad|t\ngood|t\n");
}

TEST_F(CollectorTest, ARepeatOfAStoredFiringRowIsCarriedNotStoredAgain) {
  db_.Psql("INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time, handle_state) VALUES "
           "('cpu', 'g-cpu', '127.0.0.2', '2024-01-01 00:00:00', '', '已确认')");
  auto prev = ReconcileOccurrences({}, {Reported("cpu", "127.0.0.2:9100"), Reported("mem", "127.0.0.2:9100")});
  EXPECT_EQ(prev.size(), 2u);
  EXPECT_EQ(Rows(), "cpu|127.0.0.2|2024-01-01 00:00:00|f|已确认\nmem|127.0.0.2|2024-05-01 08:30:00|f|待确认\n");
}

TEST_F(CollectorTest, ThousandsOfOccurrencesOpenAndCloseInBatches) {
  std::vector<clients::ReportedAlert> many;
  for (int i = 0; i < 2500; ++i) many.push_back(Reported("r" + std::to_string(i % 7), "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  auto prev = ReconcileOccurrences({}, many);
  EXPECT_EQ(prev.size(), 2500u);
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM alerts WHERE alert_end_time = ''"), "2500\n");
  many.resize(1200);
  prev = ReconcileOccurrences(prev, many);
  EXPECT_EQ(prev.size(), 1200u);
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM alerts WHERE alert_end_time <> ''"), "1300\n");
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM alerts"), "2500\n");
}

// The fake monitoring server answers each fetch with the next of `replies`, the last one from
// then on. `before_answer` runs with the number of each fetch (from 0) before it is answered,
// while the collector waits for the reply.
class FakeMonitoring {
 public:
  FakeMonitoring(std::vector<std::string> replies, std::function<void(size_t)> before_answer)
      : replies_(std::move(replies)), before_answer_(std::move(before_answer)) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::Context& c) {
      size_t n = fetches_++;
      before_answer_(n);
      c.Data(200, "application/json", replies_[std::min(n, replies_.size() - 1)]);
    });
  }
  Status Start() { return server_->Start(); }
  std::string Address() const { return server_->BoundAddress(); }
  ~FakeMonitoring() { server_->Stop(); }

 private:
  std::vector<std::string> replies_;
  std::function<void(size_t)> before_answer_;
  std::atomic<size_t> fetches_{0};
  std::unique_ptr<http::Server> server_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST_F(CollectorTest, AReplyOfTheWrongShapeEndsNoOpenOccurrence) {
  db_.Psql("INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time, handle_state) VALUES "
           "('cpu', 'g-cpu', '127.0.0.2', '2024-01-01 00:00:00', '', '待确认')");
  auto stored = store::AlertStore(Pool()).ListFiring();
  ASSERT_TRUE(stored.ok());
  std::vector<FiringAlert> open;
  for (const auto& a : *stored) open.push_back(FiringAlertOf(a));
  ASSERT_EQ(open.size(), 1u);

  std::vector<std::string> replies(std::begin(kMisshapenReplies), std::end(kMisshapenReplies));
  const size_t misshapen = replies.size();
  replies.push_back(R"({"status":"success","data":{"alerts":[]}})");  // nothing firing any more
  // The collector fetches again only once it is done with the previous reply: when the fetch
  // after the last misshapen reply comes, every misshapen reply has been dealt with.
  std::mutex mu;
  std::optional<std::string> end_time_then;
  FakeMonitoring monitoring(replies, [&](size_t n) {
    if (n != misshapen) return;
    std::string end_time = db_.Psql("SELECT alert_end_time FROM alerts");
    std::lock_guard<std::mutex> lock(mu);
    end_time_then = end_time;
  });
  ASSERT_TRUE(monitoring.Start().ok());
  testing_support::LogCapture log;
  auto collector = Collector(monitoring.Address(), 20ms);
  collector->StartTicking(open);
  bool looked = WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return end_time_then.has_value();
  });
  // The well-formed empty reply that follows the misshapen ones ends the occurrence.
  bool ended = WaitFor([&] { return db_.Psql("SELECT count(*) FROM alerts WHERE alert_end_time <> ''") == "1\n"; });
  collector->Stop();
  ASSERT_TRUE(looked) << "the collector never fetched after the misshapen replies";
  EXPECT_TRUE(ended);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(*end_time_then, "\n");  // still open after every misshapen reply
  EXPECT_EQ(Count(log.Text(), "Error pull alerts from tamex-monitor: tamex-monitor reply: field"), misshapen);
}

// A fleet-wide outage: 30,000 firing alerts with long texts make a reply of about 25 MiB, more
// than a fixed 16 MiB ceiling allowed. The collection at start stores every one of them.
TEST_F(CollectorTest, ALargeOutageIsCollectedWholeAtStart) {
  const std::string description(700, 'd');
  std::string reply = R"({"status":"success","data":{"alerts":[)";
  for (int i = 0; i < 30000; ++i) {
    if (i) reply += ',';
    reply += fmt::format(
        R"({{"labels":{{"alertname":"host-down","group":"g","instance":"10.{}.{}.{}:9100","severity":"严重"}},)"
        R"("annotations":{{"description":"{}","summary":"down"}},"state":"firing","activeAt":"2024-05-01T00:30:00Z"}})",
        i / 65536, i / 256 % 256, i % 256, description);
  }
  reply += "]}}";
  ASSERT_GT(reply.size(), size_t{24} << 20);
  FakeMonitoring monitoring({reply}, [](size_t) {});
  ASSERT_TRUE(monitoring.Start().ok());
  auto collector = Collector(monitoring.Address(), 30s);
  ASSERT_EQ(collector->Start(), Status::Ok());
  collector->Stop();
  EXPECT_EQ(db_.Psql("SELECT count(*) FROM alerts WHERE alert_end_time = ''"), "30000\n");
}

// The times of the fetches a fake monitoring server has answered.
class FetchTimes {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::chrono::steady_clock::time_point> Taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  size_t Count() { return Taken().size(); }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

constexpr const char* kNothingFiring = R"({"status":"success","data":{"alerts":[]}})";

// A restart noted while a collection runs: the next fetch waits until the pause after it is over,
// however soon the next tick comes.
TEST_F(CollectorTest, NoFetchComesWithinThePauseAfterARestart) {
  constexpr auto kPeriod = 400ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
  };
  const std::vector<Case> cases = {{"pause of one period (the default)", kPeriod}, {"shorter pause", kPeriod * 3 / 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchTimes fetches;
    std::atomic<std::chrono::steady_clock::rep> restarted_at{0};
    AlertCollector* running = nullptr;
    // The first fetch takes half a period, and the monitoring server restarts at its end: the
    // next tick is due half a period after the restart, sooner than either pause.
    FakeMonitoring monitoring({kNothingFiring}, [&](size_t n) {
      if (n == 0) {
        std::this_thread::sleep_for(kPeriod / 2);
        restarted_at = std::chrono::steady_clock::now().time_since_epoch().count();
        running->NoteRestart();
      }
      fetches.Record();
    });
    ASSERT_TRUE(monitoring.Start().ok());
    auto collector = Collector(monitoring.Address(), kPeriod, c.pause);
    running = collector.get();
    collector->StartTicking({});
    bool fetched_twice = WaitFor([&] { return fetches.Count() >= 2; });
    collector->Stop();
    ASSERT_TRUE(fetched_twice);
    const std::chrono::steady_clock::time_point restart{std::chrono::steady_clock::duration(restarted_at.load())};
    EXPECT_GE(fetches.Taken()[1] - restart, c.pause) << "a fetch came within the pause after the restart";
  }
}

// Rule changes restart the monitoring server more often than the collector ticks: every tick
// still collects, each after the pause that follows the restart it finds.
TEST_F(CollectorTest, RestartsMoreOftenThanTheTicksDelayCollectionsButNeverStopThem) {
  constexpr auto kPeriod = 300ms;
  FetchTimes fetches;
  FakeMonitoring monitoring({kNothingFiring}, [&](size_t) { fetches.Record(); });
  ASSERT_TRUE(monitoring.Start().ok());
  auto collector = Collector(monitoring.Address(), kPeriod, kPeriod / 2);
  std::atomic<bool> done{false};
  std::thread restarts([&] {
    // A restart every quarter period, for as long as the test waits (10 s at most).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      collector->NoteRestart();
      std::this_thread::sleep_for(kPeriod / 4);
    }
  });
  collector->StartTicking({});
  bool collected = WaitFor([&] { return fetches.Count() >= 4; });
  done = true;
  restarts.join();
  collector->Stop();
  EXPECT_TRUE(collected) << "only " << fetches.Count() << " fetches while the monitoring server kept restarting";
}

}  // namespace
}  // namespace qpm::service
