#include "storage/db_init.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "storage/change_versions.h"
#include "storage/notification_tables.h"
#include "storage/postgres.h"
#include "logger/logger.h"
#include "storage/tables.h"

namespace qpm::storage {
namespace {

constexpr size_t kDefaultPoolSize = 10;

// libpq quoting of one keyword value, so that blanks or quotes in a setting stay inside it.
std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Result<bool> HasTable(Database& db, const std::string& table) {
  auto r = Query(db,
                 "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
                 "AND table_name = $1 AND table_type = 'BASE TABLE'",
                 {table});
  QPM_RETURN_IF_ERROR(r);
  return Int((*r)[0][0]) > 0;
}

Result<bool> HasColumn(Database& db, const std::string& table, const std::string& column) {
  auto r = Query(db,
                 "SELECT count(*) FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() "
                 "AND table_name = $1 AND column_name = $2",
                 {table, column});
  QPM_RETURN_IF_ERROR(r);
  return Int((*r)[0][0]) > 0;
}

// The table, the unique index declared on its record, and the foreign key of rule_targets once
// both of its tables exist.
Status CreateTable(Database& db, const TableDef& table) {
  return InTransaction(db, [&table](pqxx::work& tx) -> Status {
    QPM_RETURN_IF_ERROR(Query(tx, CreateTableSql(table)));
    for (const auto& index : UniqueIndexes()) {
      if (index.table != table.name) continue;
      QPM_RETURN_IF_ERROR(Query(tx, CreateUniqueIndexSql(index)));
    }
    // An empty table takes its read indexes at once.
    for (const auto& index : PlainIndexes()) {
      if (index.table != table.name) continue;
      QPM_RETURN_IF_ERROR(Query(tx, CreatePlainIndexSql(index)));
    }
    const ForeignKey& fk = RuleTargetsForeignKey();
    if (table.name != fk.table && table.name != fk.ref_table) return Status::Ok();
    auto present = Query(tx,
                         "SELECT (SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                         "CURRENT_SCHEMA() AND table_name IN ($1, $2)), (SELECT count(*) FROM "
                         "information_schema.table_constraints WHERE table_schema = CURRENT_SCHEMA() AND "
                         "table_name = $1 AND constraint_name = $3)",
                         {fk.table, fk.ref_table, fk.name});
    QPM_RETURN_IF_ERROR(present);
    if (Int((*present)[0][0]) == 2 && Int((*present)[0][1]) == 0) {
      QPM_RETURN_IF_ERROR(Query(tx, AddForeignKeySql(fk)));
    }
    return Status::Ok();
  });
}

Status MigrateTables(Database& db) {
  const char* env = std::getenv("DB_FORCE_RECREATE");
  const bool recreate = env && std::string(env) == "true";
  for (const auto& table : Tables()) {
    const std::string& name = table.name;
    QPM_ASSIGN_OR_RETURN(bool exists, HasTable(db, name));
    if (recreate && exists) {
      logger::Warn("DB_FORCE_RECREATE=true，正在删除表 {} 并重建...", name);
      if (auto r = Query(db, "DROP TABLE IF EXISTS \"" + name + "\" CASCADE"); !r.ok()) {
        logger::Error("删除表 {} 失败: {}", name, r.status());
        return Status(r.status().code(), fmt::format("删除表 {} 失败: {}", name, r.status()));
      }
      exists = false;
    }
    if (exists) {
      logger::Debug("表 {} 已存在，跳过迁移（如需重建表，请设置环境变量 DB_FORCE_RECREATE=true）", name);
      Result<bool> has_id = HasColumn(db, name, "id");
      if (has_id.ok() && !*has_id) logger::Warn("表 {} 已存在但缺少 id 列，请手动检查表结构", name);
      continue;
    }
    logger::Info("表 {} 不存在，开始自动创建...", name);
    if (Status err = CreateTable(db, table); !err.ok()) {
      logger::Error("表 {} 自动迁移失败: {}", name, err);
      return Status(err.code(), fmt::format("表 {} 迁移失败: {}", name, err));
    }
    Result<bool> created = HasTable(db, name);
    if (!created.ok() || !*created) {
      logger::Error("表 {} 迁移后仍然不存在，请检查数据库权限", name);
      return InternalError(fmt::format("表 {} 迁移失败，表不存在", name));
    }
    logger::Info("表 {} 创建成功", name);
  }
  return Status::Ok();
}

// The record name each index's messages use.
const char* IndexOwner(const std::string& table) {
  if (table == "rules") return "Rule";
  if (table == "alerts") return "Alert";
  return "RuleTarget";
}

Status CreateUniqueIndexes(Database& db) {
  for (const auto& index : UniqueIndexes()) {
    Result<bool> exists = HasTable(db, index.table);
    if (!exists.ok() || !*exists) continue;
    const char* owner = IndexOwner(index.table);
    auto count = Query(db, "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2",
                       {index.table, index.name});
    if (!count.ok()) return Status(count.status().code(), fmt::format("检查{}表索引失败: {}", owner, count.status()));
    if (Int((*count)[0][0]) > 0) continue;
    if (auto r = Query(db, CreateUniqueIndexSql(index)); !r.ok()) {
      return Status(r.status().code(), fmt::format("创建{}表索引{}失败: {}", owner, index.name, r.status()));
    }
    logger::Info("成功创建{}表索引{}", owner, index.name);
  }
  return Status::Ok();
}

// The two-key advisory lock under which one instance at a time builds the read indexes.
constexpr const char* kIndexBuildLock = "SELECT pg_try_advisory_lock(7311, 2)";

// "valid", "invalid" (a concurrent build that failed or was cut off leaves one) or "" when absent.
std::string IndexState(pqxx::nontransaction& n, const std::string& name) {
  pqxx::result r = n.exec_params(
      "SELECT CASE WHEN i.indisvalid THEN 'valid' ELSE 'invalid' END FROM pg_class c JOIN pg_index i ON "
      "i.indexrelid = c.oid WHERE c.relname = $1 AND c.relnamespace = to_regnamespace(current_schema())",
      name);
  return r.empty() ? "" : r[0][0].c_str();
}

// The read indexes missing on tables that already hold rows are built CONCURRENTLY, one after the
// other, on a connection of their own without a statement timeout: on a large table a build takes
// minutes, and the collector's writes must go on meanwhile. Only speed depends on them: one that
// cannot be made is logged and the service runs without it.
void BuildMissingPlainIndexes(const std::shared_ptr<Database>& db) {
  Result<std::unique_ptr<pqxx::connection>> conn = db->OpenDedicated();
  if (!conn.ok()) {
    logger::Warn("building the read indexes: {}", conn.status());
    return;
  }
  try {
    pqxx::nontransaction n(**conn);
    n.exec("SET statement_timeout = 0");
    if (!n.exec(kIndexBuildLock)[0][0].as<bool>()) {
      logger::Info("another instance is building the read indexes");
      return;
    }
    for (const auto& index : PlainIndexes()) {
      if (n.exec_params("SELECT to_regclass(quote_ident($1)) IS NULL", index.table)[0][0].as<bool>()) continue;
      const std::string state = IndexState(n, index.name);
      if (state == "valid") continue;
      try {
        if (state == "invalid") n.exec("DROP INDEX CONCURRENTLY IF EXISTS \"" + index.name + "\"");
        logger::Info("building the index {} on {} (concurrently: writes go on meanwhile)", index.name, index.table);
        const auto started = std::chrono::steady_clock::now();
        n.exec(CreatePlainIndexSql(index, true));
        logger::Info("built the index {} in {} s", index.name,
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
      } catch (const std::exception& e) {
        logger::Warn("创建{}表查询索引{}失败: {}", IndexOwner(index.table), index.name, PgError(e));
      }
    }
  } catch (const std::exception& e) {
    logger::Warn("building the read indexes: {}", PgError(e));
  }
}

}  // namespace

std::string ConnectionText(const config::DBServer& c) {
  auto seconds = [](int64_t ns) { return std::to_string(ns / 1'000'000'000); };
  const std::string server_options =
      "-c TimeZone=Asia/Shanghai -c statement_timeout=" + std::to_string(c.statement_timeout / 1'000'000);
  return "host=" + Quoted(c.db_addr) + " port=" + Quoted(c.port) + " user=" + Quoted(c.user_name) +
         " password=" + Quoted(c.password) + " dbname=" + Quoted(c.database_name) +
         " sslmode=disable connect_timeout=" + seconds(c.connect_timeout) +
         " keepalives=1 keepalives_idle=" + seconds(c.keepalives_idle) +
         " keepalives_interval=" + seconds(c.keepalives_interval) +
         " keepalives_count=" + std::to_string(c.keepalives_count) + " options=" + Quoted(server_options);
}

Result<std::shared_ptr<Database>> OpenDatabase(const config::DBServer& conf) {
  size_t pool = conf.pool_size > 0 ? static_cast<size_t>(conf.pool_size) : kDefaultPoolSize;
  QPM_ASSIGN_OR_RETURN(std::shared_ptr<Database> db, Database::Open(ConnectionText(conf), pool));

  logger::Info("开始数据库表结构和索引检查...");
  QPM_RETURN_IF_ERROR(MigrateTables(*db));
  logger::Info("开始创建数据库索引...");
  if (Status err = CreateUniqueIndexes(*db); !err.ok()) {
    logger::Error("创建索引失败: {}", err);
    return err;
  }
  if (Status err = InstallChangeVersions(*db); !err.ok()) {
    logger::Error("creating the change versions failed: {}", err);
    return err;
  }
  if (Status err = InstallNotificationTables(*db); !err.ok()) {
    logger::Error("creating the notification tables failed: {}", err);
    return err;
  }
  // Started once the start's own changes to the tables are committed: a concurrent build waits for
  // every transaction older than it, and one of those creating a trigger on the table it indexes
  // would wait for the build in turn (a deadlock that fails the start). The pool stays alive while
  // the build runs.
  std::thread([db] { BuildMissingPlainIndexes(db); }).detach();
  logger::Info("数据库初始化成功");
  return db;
}

}  // namespace qpm::storage
