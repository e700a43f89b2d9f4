// Opening the database against a real PostgreSQL: tables, indexes, forced re-creation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/storage_setup.h"
#include "storage/db_init.h"
#include "storage/postgres.h"
#include "app/live_values.h"
#include "integration/neighbours.h"
#include "integration/wait.h"

namespace qpm::storage {
namespace {
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::ScratchDatabase;

// Runs app::InstallDatabase against scratch PostgreSQL databases and checks what it leaves behind:
// the schema, the log text, the returned Status and the pool published in live_.database. A
// successful call both prepares the schema and replaces the pool, so the tests repeat it on one
// database to imitate a restart and on a second one to imitate a reload. The final test goes
// around live_ and opens pools directly to check the timeouts. DB_FORCE_RECREATE belongs to the
// whole process, so the fixture clears it around each test.
class DBInitTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv("DB_FORCE_RECREATE"); }
  // Clearing the variable at the end of a test body would not be enough: a failed ASSERT returns
  // early and would leave it set for later tests. The scratch databases are locals of the body and
  // are already destroyed here, so the pool reference is dropped as well.
  void TearDown() override {
    unsetenv("DB_FORCE_RECREATE");
    live_.database.Store(nullptr);
  }

  app::LiveValues live_;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST_F(DBInitTest, CreatesTablesIndexesAndForeignKeyOnce) {
  ScratchDatabase db;
  LogCapture log;
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  ASSERT_TRUE(live_.database.Load());
  std::string text = log.Text();
  for (const char* table : {"monitor_host_lists", "rule_targets", "rules", "alerts"}) {
    EXPECT_NE(text.find(std::string("表 ") + table + " 不存在，开始自动创建..."), std::string::npos) << table;
    EXPECT_NE(text.find(std::string("表 ") + table + " 创建成功"), std::string::npos) << table;
  }
  EXPECT_NE(text.find("msg=\"数据库初始化成功\""), std::string::npos);
  // The prefix keeps primary key indexes and the alerts_ read indexes out of the list.
  EXPECT_EQ(db.Psql("SELECT indexname FROM pg_indexes WHERE indexname LIKE 'idx_%' ORDER BY 1"),
            "idx_alert\nidx_alerts\nidx_rule_ip\n");
  // PostgreSQL stores ON DELETE CASCADE as "c" in confdeltype.
  EXPECT_EQ(db.Psql("SELECT confdeltype FROM pg_constraint WHERE conname = 'fk_rules_alert_targets'"), "c\n");
  // Sorted by column name, alert_time comes before id, hence text first and bigint second.
  EXPECT_EQ(db.Psql("SELECT data_type FROM information_schema.columns WHERE table_name = 'alerts' AND "
                    "column_name IN ('id', 'alert_time') ORDER BY column_name"),
            "text\nbigint\n");

  // A second start finds everything in place.
  log.Clear();
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  text = log.Text();
  // Four skips, one for each table named above.
  EXPECT_EQ(Count(text, "已存在，跳过迁移（如需重建表，请设置环境变量 DB_FORCE_RECREATE=true）"), 4u);
  // Index messages say 成功创建 while table messages say 创建成功, so this line covers the indexes only;
  // the count above covers the tables.
  EXPECT_EQ(text.find("成功创建"), std::string::npos);
}

TEST_F(DBInitTest, ForceRecreateOnlyForLowerCaseTrue) {
  ScratchDatabase db;
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  // The row is a marker: it survives as long as the table is not dropped, so the count tells a
  // kept table (1) from a re-created one (0).
  db.Psql("INSERT INTO rules (alert_name) VALUES ('kept')");
  for (const char* value : {"TRUE", "1", "yes"}) {
    setenv("DB_FORCE_RECREATE", value, 1);
    ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
    EXPECT_EQ(db.Psql("SELECT count(*) FROM rules"), "1\n") << value;
  }
  setenv("DB_FORCE_RECREATE", "true", 1);
  LogCapture log;
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  EXPECT_EQ(db.Psql("SELECT count(*) FROM rules"), "0\n");
  std::string text = log.Text();
  // Each position must exceed the previous one, which turns four separate searches into a check of
  // their order.
  size_t last = 0;
  for (const char* table : {"monitor_host_lists", "rule_targets", "rules", "alerts"}) {
    size_t at = text.find(std::string("level=warning msg=\"DB_FORCE_RECREATE=true，正在删除表 ") + table + " 并重建...\"");
    ASSERT_NE(at, std::string::npos) << table;
    EXPECT_GT(at, last) << table;  // in examination order
    last = at;
  }
  // Dropping the tables takes the foreign key with them, so one row here means it was added again
  // with the new tables.
  EXPECT_EQ(db.Psql("SELECT count(*) FROM pg_constraint WHERE conname = 'fk_rules_alert_targets'"), "1\n");
}

TEST_F(DBInitTest, MissingIndexIsCreatedAndDuplicateRowsStopTheStart) {
  ScratchDatabase db;
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  db.Psql("DROP INDEX idx_alert");
  {
    LogCapture log;
    ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
    EXPECT_NE(log.Text().find("level=info msg=\"成功创建Rule表索引idx_alert\""), std::string::npos);
  }
  // The unique index has to go first, or it would refuse the repeated rows inserted next.
  db.Psql("DROP INDEX idx_alert");
  db.Psql("INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity) "
          "VALUES ('a','b','c','d','e','f'), ('a','b','c','d','e','f')");
  LogCapture log;
  // Holding this reference also keeps the old pool's address from being reused, so the pointer
  // comparison below cannot match a new pool by accident.
  std::shared_ptr<Database> before = live_.database.Load();
  Status err = app::InstallDatabase(live_, db.Conf());
  ASSERT_FALSE(err.ok());
  // The pool whose set-up failed never became the one in use.
  EXPECT_EQ(live_.database.Load(), before);
  EXPECT_EQ(err.code(), StatusCode::kDuplicate);  // rows that repeat each other
  // rfind with position 0 matches at the start only, so this is a prefix test; PostgreSQL may
  // append more detail.
  EXPECT_EQ(err.message().rfind("创建Rule表索引idx_alert失败: ERROR: could not create unique index \"idx_alert\"", 0), 0u)
      << err.message();
  EXPECT_NE(log.Text().find("level=error msg=\"创建索引失败: 创建Rule表索引idx_alert失败:"), std::string::npos);
}

TEST_F(DBInitTest, ExistingTableWithoutIdIsOnlyWarnedAbout) {
  ScratchDatabase db;
  db.Psql("CREATE TABLE alerts (alert_name text)");
  LogCapture log;
  Status err = app::InstallDatabase(live_, db.Conf());
  // The index creation then fails on the missing columns, which stops the start.
  ASSERT_FALSE(err.ok());
  EXPECT_NE(log.Text().find("level=warning msg=\"表 alerts 已存在但缺少 id 列，请手动检查表结构\""), std::string::npos);
  EXPECT_NE(err.message().find("创建Alert表索引idx_alerts失败"), std::string::npos) << err.message();
}

// The read indexes: made with a new table; where missing on a table that exists, built
// concurrently in the background (an invalid leftover of a cut-off build is made again), and only
// warned about when one cannot be made.
TEST_F(DBInitTest, PlainIndexesAreMadeWhereMissingAndNeverStopTheStart) {
  // The definitions are compared as well as the names, so a changed column, order or condition
  // shows up too.
  const std::string kPlain =
      "SELECT indexname || ' ' || indexdef FROM pg_indexes WHERE tablename = 'alerts' AND indexname LIKE 'alerts_%' "
      "AND indexname <> 'alerts_pkey' ORDER BY 1";
  ScratchDatabase db;
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  const std::string made = db.Psql(kPlain);
  EXPECT_EQ(made,
            "alerts_firing_id CREATE INDEX alerts_firing_id ON public.alerts USING btree (id) WHERE (alert_end_time = "
            "''::text)\n"
            "alerts_firing_ip CREATE INDEX alerts_firing_ip ON public.alerts USING btree (ip) INCLUDE (alert_name) WHERE "
            "(alert_end_time = ''::text)\n"
            "alerts_handle_state_id CREATE INDEX alerts_handle_state_id ON public.alerts USING btree (handle_state, id)\n"
            "alerts_ip_id CREATE INDEX alerts_ip_id ON public.alerts USING btree (ip, id)\n"
            "alerts_ip_time CREATE INDEX alerts_ip_time ON public.alerts USING btree (ip, alert_time COLLATE \"C\")\n"
            "alerts_level CREATE INDEX alerts_level ON public.alerts USING btree (alert_level)\n"
            "alerts_waiting_ip CREATE INDEX alerts_waiting_ip ON public.alerts USING btree (ip, id) WHERE ((alert_end_time "
            "<> ''::text) AND ((handle_state = '已确认'::text) OR (handle_state = '待确认'::text)))\n");
  // Counts valid indexes of any name on alerts. The expected 9 is the seven read indexes, the
  // primary key and idx_alerts.
  const std::string kValid = "SELECT count(*) FROM pg_index WHERE indisvalid AND indrelid = 'alerts'::regclass\n";
  db.Psql("DROP INDEX alerts_ip_id");
  // A build cut off halfway leaves an invalid index of the name.
  db.Psql("UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'alerts_level'::regclass");
  ASSERT_TRUE(app::InstallDatabase(live_, db.Conf()).ok());
  // The build runs in the background, hence the polling. Both conditions are needed: pg_indexes
  // also lists invalid indexes, so the definitions alone would not show whether alerts_level was
  // rebuilt.
  EXPECT_TRUE(testing_support::WaitFor([&] { return db.Psql(kPlain) == made && db.Psql(kValid) == "9\n"; }))
      << db.Psql(kPlain) << db.Psql(kValid);

  ScratchDatabase partial;
  // Without handle_state, alert_time and alert_level, four of the seven read indexes cannot be
  // made. The columns that are present suffice for idx_alerts and the other three.
  partial.Psql("CREATE TABLE alerts (id bigserial PRIMARY KEY, alert_name text, group_id text, ip text, "
               "alert_end_time text)");
  LogCapture log;
  ASSERT_TRUE(app::InstallDatabase(live_, partial.Conf()).ok());
  EXPECT_TRUE(testing_support::WaitFor([&] {
    return partial.Psql("SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
                        "'alerts'") == "alerts_firing_id alerts_firing_ip alerts_ip_id alerts_pkey idx_alerts\n" &&
           log.Text().find("创建Alert表查询索引alerts_ip_time失败") != std::string::npos;
  }));
  // The log escapes quotes inside msg, so the expected text contains a backslash before each quote
  // around the column name.
  EXPECT_NE(log.Text().find("level=warning msg=\"创建Alert表查询索引alerts_handle_state_id失败: ERROR: column "
                            "\\\"handle_state\\\" does not exist"),
            std::string::npos)
      << log.Text();
}

TEST_F(DBInitTest, UnreachableServerIsAnErrorWithoutThePassword) {
  config::DBServer conf;
  conf.db_addr = "127.0.0.1";
  conf.port = "1";
  conf.user_name = "postgres";
  // The space and the quote need escaping in a connection string, so this password also exercises
  // that.
  conf.password = "pa ss'word";
  conf.database_name = "none";
  Status err = app::InstallDatabase(live_, conf);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), StatusCode::kUnavailable);
  // Only the part before the quote is searched for, so a leak is found even if the quote was
  // escaped.
  EXPECT_EQ(err.message().find("pa ss"), std::string::npos);
  EXPECT_NE(err.message().find("127.0.0.1"), std::string::npos) << err.message();
}

TEST_F(DBInitTest, ReloadSwapsThePoolWhileTheOldOneFinishesItsWork) {
  ScratchDatabase first, second;
  ASSERT_TRUE(app::InstallDatabase(live_, first.Conf()).ok());
  // This reference keeps the first pool alive after live_ lets go of it, as a request still
  // running during a reload would.
  std::shared_ptr<Database> old = live_.database.Load();
  first.Psql("INSERT INTO rules (alert_name) VALUES ('first')");
  ASSERT_TRUE(app::InstallDatabase(live_, second.Conf()).ok());
  EXPECT_NE(live_.database.Load(), old);
  // The row exists in the first database only, so one row here and none below show which database
  // each pool talks to.
  auto in_old = Query(*old, "SELECT alert_name FROM rules");
  ASSERT_TRUE(in_old.ok());
  EXPECT_EQ(in_old->size(), 1u);
  auto in_new = Query(*live_.database.Load(), "SELECT alert_name FROM rules");
  ASSERT_TRUE(in_new.ok());
  EXPECT_EQ(in_new->size(), 0u);
}

// A TCP server on loopback that accepts connections and never sends a byte. It closes them when
// it ends, at the latest after `hold`, so that a client without a deadline of its own is not left
// waiting forever.
class SilentServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. On failure the
  // thread is never started and Port() stays 0.
  explicit SilentServer(std::chrono::seconds hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, until = std::chrono::steady_clock::now() + hold] {
      std::vector<int> held;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ and the deadline while no client connects;
        // accept is called only once a connection is pending.
        if (poll(&p, 1, 20) != 1) continue;
        // Accepted sockets stay open, because closing one would give the client an immediate end
        // of connection instead of silence.
        if (int c = accept(fd_, nullptr, nullptr); c >= 0) held.push_back(c);
      }
      for (int c : held) close(c);
    });
  }
  // The thread polls fd_ until it is joined, so the descriptor is closed only afterwards.
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DatabaseTimeouts, AStalledServerFailsTheCallWithinTheSettings) {
  ScratchDatabase db;
  config::DBServer conf = db.Conf();
  // The timeout settings are in nanoseconds.
  conf.statement_timeout = 1'000'000'000;  // 1 s
  auto pool = Database::Open(ConnectionText(conf), 1);
  ASSERT_TRUE(pool.ok()) << pool.status().message();
  auto start = std::chrono::steady_clock::now();
  // The sleep is far longer than the 4 s bound below, so an ignored 1 s timeout cannot pass as a
  // slow success.
  auto slept = Query(**pool, "SELECT pg_sleep(8)");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slept.status(), UnavailableError("ERROR: canceling statement due to statement timeout (SQLSTATE 57014)"));
  EXPECT_LT(took, 4s);
  auto after = Query(**pool, "SELECT 1");  // the connection stays usable
  EXPECT_TRUE(after.ok()) << after.status().message();

  // A server that accepts and never answers: the connect timeout ends the attempt.
  SilentServer silent(12s);
  conf.db_addr = "127.0.0.1";
  conf.port = std::to_string(silent.Port());
  conf.connect_timeout = 2'000'000'000;
  start = std::chrono::steady_clock::now();
  auto hung = Database::Open(ConnectionText(conf), 1);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.status().code(), StatusCode::kUnavailable) << hung.status().message();
  // The text tells an expired timeout from other connection failures, such as a refused or closed
  // connection, which could share the status code.
  EXPECT_NE(hung.status().message().find("timeout expired"), std::string::npos) << hung.status().message();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace qpm::storage
