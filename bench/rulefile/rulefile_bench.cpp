// Rule-file regeneration at 1,000 stored rules (BENCH_RULES) of 10 hosts each (BENCH_TARGETS): the service's own part (reading
// the rules, rendering every entry, writing the YAML beside the live file and renaming it into
// place) against `promtool check rules` on the same file, which every commit runs anyway and
// which is the floor of a commit. Connection from QPM_TEST_PG_HOST, QPM_TEST_PG_PORT,
// QPM_TEST_PG_USER (see run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/rule_store.h"
#include "storage/postgres.h"
#include "service/rules/rule_document.h"
#include "support/bench_db.h"
#include "support/median.h"
#include "base/command.h"
#include "base/file_write.h"

namespace {

using namespace qpm;
using bench::MedianMs;
using bench::Must;
using Clock = std::chrono::steady_clock;

}  // namespace

// Fills a scratch database, times the parts of a regeneration one by one and together, then times
// promtool on the file those runs left behind. The order matters: promtool needs the written file,
// and the directory is removed only after its last run. Bad counts return 2 before any database is
// created.
int main() {
  const char* rules_setting = std::getenv("BENCH_RULES");
  const char* targets_setting = std::getenv("BENCH_TARGETS");
  // atoi gives 0 for text that is not a number, so a mistyped setting fails the check below
  // instead of falling back to the default.
  const int rules = rules_setting ? std::atoi(rules_setting) : 1000;
  const int targets = targets_setting ? std::atoi(targets_setting) : 10;
  if (rules < 1 || targets < 1) {
    std::fprintf(stderr, "BENCH_RULES and BENCH_TARGETS must be positive counts\n");
    return 2;
  }
  bench::BenchDatabase scratch("qpm_bench_rules");
  auto db = scratch.Pool();
  // Eight names, picked by i % 8 + 1 because PostgreSQL arrays start at 1: rule 7 takes the
  // eighth, rule 8 the first. Thresholds run from 50 to 99 in the same way.
  const char* metrics = "ARRAY['cpu使用率','内存使用率','网络流入','网络流出','磁盘容量','服务器宕机','TCP连接数','磁盘IO']";
  Must(storage::Query(*db,
                        std::string("INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, "
                                    "forsearch, severity, alert_label, batches, user_id, user_name, department_id, "
                                    "department_name) SELECT '规则-' || i, '描述', (") +
                            metrics +
                            ")[i % 8 + 1], (50 + i % 50)::text, '300', (ARRAY['紧急','严重','中等严重','警告'])[i % 4 + 1], "
                            "gen_random_uuid()::text, '', 1, 'alice', 7, '运维部' FROM generate_series(1, " +
                            std::to_string(rules) + ") AS i")
           .status(),
       "insert rules");
  Must(storage::Query(*db,
                        "INSERT INTO rule_targets (rule_id, ip, host_id) SELECT r.id, '10.0.' || (h / 250) || '.' || "
                        "(h % 250), h FROM rules r, generate_series(1, " + std::to_string(targets) +
                            ") AS k, LATERAL (SELECT (r.id * " + std::to_string(targets) + " + k) % 20000 AS h) x")
           .status(),
       "insert targets");

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qpm-bench-rulefile";
  std::filesystem::create_directories(dir);
  const std::string live = (dir / "node_rules.yaml").string();
  store::RuleStore store(scratch.Source());

  size_t bytes = 0;
  double read_ms = MedianMs(7, [&] { Must(store.ListForRuleFile().status(), "read"); });
  // The whole of the service's part, repeated from the stored rows each round so that nothing
  // rendered earlier is reused. This is the figure set against promtool; the separate timings only
  // show where it goes.
  double ours_ms = MedianMs(7, [&] {
    Result<service::AlertYaml> doc = service::StoredRuleDocuments(store).DropHostlessAndDocument();
    Must(doc.status(), "build");
    const std::string text = service::ToYaml(*doc);
    bytes = text.size();
    Must(base::ReplaceFile(live, text), "write");
  });
  // Built once outside the timers, so that the YAML and write timings below cover their own step
  // alone.
  Result<service::AlertYaml> doc = service::StoredRuleDocuments(store).DropHostlessAndDocument();
  Must(doc.status(), "build");
  const std::string text = service::ToYaml(*doc);
  double build_ms = MedianMs(7, [&] { Must(service::StoredRuleDocuments(store).DropHostlessAndDocument().status(), "build"); });
  double yaml_ms = MedianMs(7, [&] { bytes = service::ToYaml(*doc).size(); });
  double write_ms = MedianMs(7, [&] { Must(base::ReplaceFile(live, text), "write"); });
  // Three runs are enough for a median here, the middle one. The live file holds the text of the
  // last timed write.
  double promtool_ms = MedianMs(3, [&] {
    // As a commit checks the file (without the lint, which a commit turns off).
    base::CommandResult r = base::RunCommand("promtool check rules --lint=none " + base::ShellQuote(live));
    // Output on standard error counts as a failure even with exit code 0, so no timing is reported
    // for a check that complained.
    if (!r.stderr_text.empty() || r.exit_code != 0) {
      std::fprintf(stderr, "promtool: %s\n", r.stderr_text.c_str());
      std::exit(1);
    }
  });
  std::filesystem::remove_all(dir);

  std::printf("rule file of %d rules x %d hosts (%zu bytes), median times\n", rules, targets, bytes);
  std::printf("  read from the store (part of ours)    %8.1f ms\n", read_ms);
  std::printf("  read + render the entries (part)      %8.1f ms\n", build_ms);
  std::printf("  YAML text (part)                      %8.1f ms\n", yaml_ms);
  std::printf("  write beside, sync, rename (part)     %8.1f ms\n", write_ms);
  std::printf("  build + write (ours)                  %8.1f ms\n", ours_ms);
  std::printf("  promtool check rules --lint=none (ref) %7.1f ms\n", promtool_ms);
  // For example, 20 ms of ours against 400 ms of promtool prints 5.0 %.
  std::printf("  ours / promtool                       %8.1f %%   (goal: under 10 %%)\n", 100.0 * ours_ms / promtool_ms);
  return 0;
}
