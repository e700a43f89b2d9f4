// The features' settings: the reader over config.yaml, and the README's configuration table held
// against the structs' field lists.
#include "app/feature_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "config/yaml_decode.h"

namespace qpm::app {
namespace {

using std::chrono::milliseconds;

// A struct with one field of each kind, read as the section "s".
struct Sample {
  // The initial values are also the defaults: a key that is absent, empty or refused leaves its
  // field as it is here.
  std::string text = "given";
  size_t count = 4;
  int64_t signed_count = 8;
  milliseconds duration{10'000};
  milliseconds optional{600'000};
  bool on = true;
  // One key, "budget", fills both fields from a pair such as "4,8".
  size_t running = 4, waiting = 8;
  // Empty until Visit runs; its default range comes from the text given to Networks, not from an
  // initialiser.
  base::AddressRanges networks;
  milliseconds own{0};  // a duration of its own form: whole minutes as "<n>min"

  template <typename V>
  void Visit(V& v) {
    // The order of these calls is the order in which notes and shape errors appear, whatever order
    // the YAML uses.
    v.Text("text", text);
    // Both bounds are inclusive: the cases below accept 64 and refuse 65, and for signed_count
    // accept 1000 and refuse 0.
    v.Count("count", count, 1, 64);
    v.Count("signed_count", signed_count, 1, 1000);
    v.Duration("duration", duration);
    // Unlike the other kinds here, this one is tested with a plain 0, which is kept as a zero
    // duration and not noted.
    v.DurationOrOff("optional", optional);
    v.Switch("on", on);
    v.Budget("budget", running, waiting);
    // The third argument is the default in text form, also used in the note for a refused value.
    // The fourth is the word that stands for no ranges at all, so "none" gives a list that does
    // not even contain 127.0.0.1.
    v.Networks("networks", networks, "127.0.0.0/8", "none");
    // A duration with a parser of its own. The last argument ends the note for a refused value, so
    // "2h" gives "invalid s.own 2h, keeping none" and not a number of milliseconds.
    v.Duration("own", own, [](const std::string& written) -> Result<milliseconds> {
      // The length check asks for at least one character before "min". std::stoll stops at the
      // first character that is not a digit, so "2min" gives 2 and then 120,000 ms.
      if (written.size() > 3 && written.ends_with("min")) return milliseconds(60'000 * std::stoll(written));
      return InvalidInputError("not minutes");
    }, "keeping none");
  }
};

struct Read {
  // Fails only for the document as a whole, such as a value of the wrong shape; a value that is
  // merely unfit leaves it ok and adds to the notes.
  Status status;
  Sample sample;
  std::vector<std::string> notes;
};

Read ReadSample(const std::string& yaml) {
  Read out;
  config::LocalConfig local;
  // The callback works with the decoder that reads the rest of the document, so shape errors in
  // section "s" join those of the other sections in one status. The decoded LocalConfig itself is
  // not looked at.
  out.status = config::DecodeLocalConfig(yaml, local, [&out](config::YamlDecoder& d, const YAML::Node& root) {
    config::SettingsReader reader(d, d.Record(root, "s"), "s", out.notes);
    out.sample.Visit(reader);
  });
  return out;
}

// Three outcomes are kept apart: a good value replaces the default, an unfit one keeps the default
// and adds a note, and one of the wrong YAML shape fails the whole read. An empty text counts as
// not given, so it adds no note.
TEST(SettingsReader, TakesGoodValuesAndNotesOrRefusesTheOthers) {
  struct Case {
    const char* yaml;
    std::function<bool(const Sample&)> holds;
    std::vector<std::string> notes;
  } cases[] = {
      {"s: {}", [](const Sample& s) { return s.text == "given" && s.count == 4 && s.duration.count() == 10'000 &&
                                              s.networks.Contains("127.0.0.1") && !s.networks.Contains("10.0.0.1"); },
       {}},
      {"s: {text: '', count: '', duration: ''}",
       [](const Sample& s) { return s.text == "given" && s.count == 4 && s.duration.count() == 10'000; }, {}},
      {"s: {text: other, count: 64, signed_count: 1000, duration: 1m30s, optional: 0, on: false, budget: ' 2 , 0 ',"
       " networks: none, own: 2min}",
       [](const Sample& s) {
         // 1m30s is 90 seconds, so 90,000 ms. The budget ' 2 , 0 ' shows that blanks around its
         // numbers are ignored and that nobody needs to be allowed to wait.
         return s.own.count() == 120'000 && s.text == "other" && s.count == 64 && s.signed_count == 1000 && s.duration.count() == 90'000 &&
                s.optional.count() == 0 && !s.on && s.running == 2 && s.waiting == 0 && !s.networks.Contains("127.0.0.1");
       },
       {}},
      {"s: {networks: 10.0.0.0/8}",
       [](const Sample& s) { return s.networks.Contains("10.1.2.3") && !s.networks.Contains("127.0.0.1"); }, {}},
      {"s: {count: 65, signed_count: 0, duration: 500us, optional: soon, on: yes, budget: '0,1', networks: x,"
       " own: 2h}",
       [](const Sample& s) {
         // Every field is back at its default. 500us is less than the one millisecond a field can
         // hold, and "0,1" is refused where "2,0" was taken, so the running part may not be zero.
         // "yes" is not a switch value; since the default is true, only the note shows that it was
         // refused.
         return s.count == 4 && s.signed_count == 8 && s.duration.count() == 10'000 && s.optional.count() == 600'000 &&
                s.on && s.running == 4 && s.waiting == 8 && s.networks.Contains("127.0.0.1") && s.own.count() == 0;
       },
       {"invalid s.count 65, using 4", "invalid s.signed_count 0, using 8", "invalid s.duration 500us, using 10000ms",
        "invalid s.optional soon, using 600000ms", "invalid s.on yes, using true", "invalid s.budget 0,1, using 4,8",
        "invalid s.networks: address range \"x\": not an address, using 127.0.0.0/8", "invalid s.own 2h, keeping none"}},
  };
  for (const auto& c : cases) {
    Read r = ReadSample(c.yaml);
    EXPECT_TRUE(r.status.ok()) << c.yaml << ": " << r.status.message();
    EXPECT_TRUE(c.holds(r.sample)) << c.yaml;
    // Comparing whole lists also proves that good and absent values add no note.
    EXPECT_EQ(r.notes, c.notes) << c.yaml;
  }
  // A value of the wrong shape refuses the file, in the one error of the whole document.
  Read shaped = ReadSample("nacos: {ip: [1]}\ns: {count: [1], text: {a: b}}\n");
  // A section that two structs read is refused once.
  LocalSettings both;
  // The text 8080 stands where a mapping should be. The expected status holds a single line for
  // it, though two readers ask for the section.
  EXPECT_EQ(DecodeLocalSettings("http_server: 8080\n", both),
            InvalidInputError("yaml: values that do not fit the configuration:\n"
                              "  line 1: field \"http_server\": expected a mapping, got \"8080\""));
  // The error for "text" comes before the one for "count", although the YAML has them the other
  // way round, because the fields are asked for in the order of Visit. "nacos" belongs to the
  // local configuration, which is decoded before the callback's section.
  EXPECT_EQ(shaped.status, InvalidInputError("yaml: values that do not fit the configuration:\n"
                                             "  line 1: field \"ip\": expected a text, got a list\n"
                                             "  line 2: field \"text\": expected a text, got a mapping\n"
                                             "  line 2: field \"count\": expected a text, got a list"));
}

// The sections whose values have forms or texts of their own: each value read, and each refused
// one noted with the text start-up logs.
TEST(FeatureSettings, ReadTheirOwnFormsAndNoteWhatTheyRefuse) {
  struct Case {
    const char* yaml;
    std::function<bool(const FeatureSettings&)> holds;
    std::vector<std::string> notes;
  } cases[] = {
      {"alerts: {}\nmonitor_server: {}",
       [](const FeatureSettings& f) {
         // Nothing set: a retention of zero means that every alert is kept, the clean-up interval
         // is one hour, and the collector's period is 30 seconds.
         return f.alerts.retention.retention.count() == 0 && f.alerts.retention.interval.count() == 3'600'000 &&
                f.alerts.debug_count_reuse.count() == 10'000 && f.monitor_server.collector.period.count() == 30'000;
       },
       {}},
      {"alerts: {retention: 90d, retention_interval: 1m, debug_count_reuse: 0}\nmonitor_server: {pull_interval: 5s}",
       [](const FeatureSettings& f) {
         // 90 days are 7,776,000,000 ms, more than 32 bits hold, hence the LL. The 2160h case
         // further down comes to the same length. A debug_count_reuse of 0 is a valid setting, not
         // a refused one.
         return f.alerts.retention.retention.count() == 90LL * 86'400'000 &&
                f.alerts.retention.interval.count() == 60'000 && f.alerts.debug_count_reuse.count() == 0 &&
                f.monitor_server.collector.period.count() == 5'000;
       },
       {}},
      // A peer's deadline defaults from the rule file's timeouts as read.
      {"monitor_server: {command_timeout: 10s}\nreplication: {peer_timeout: x, peer_secret: s}",
       [](const FeatureSettings& f) { return f.replication.timeout.count() == 1'300'000 && f.replication.secret == "s"; },
       {"invalid replication.peer_timeout x, using 1300000ms"}},
      {"replication: {peer_timeout: 90s}", [](const FeatureSettings& f) { return f.replication.timeout.count() == 90'000; }, {}},
      {"alerts: {retention: 2160h}", [](const FeatureSettings& f) { return f.alerts.retention.retention.count() == 2160LL * 3'600'000; }, {}},
      {"alerts: {retention: 0d, retention_interval: soon, debug_count_reuse: 1us}\nmonitor_server: {pull_interval: x}",
       [](const FeatureSettings& f) {
         // 0d is refused, yet the field ends at the same zero as when unset, so only the note
         // tells the two apart. The note for monitor_server comes first although alerts stands
         // first in the YAML: the sections are read in a fixed order.
         return f.alerts.retention.retention.count() == 0 && f.alerts.retention.interval.count() == 3'600'000 &&
                f.alerts.debug_count_reuse.count() == 10'000 && f.monitor_server.collector.period.count() == 30'000;
       },
       {"invalid monitor_server.pull_interval x, using 30s", "invalid alerts.retention 0d, keeping every alert",
        "invalid alerts.retention_interval soon, using 3600000ms", "invalid alerts.debug_count_reuse 1us, using 10000ms"}},
  };
  for (const auto& c : cases) {
    LocalSettings read;
    EXPECT_TRUE(DecodeLocalSettings(c.yaml, read).ok()) << c.yaml;
    EXPECT_TRUE(c.holds(read.features)) << c.yaml;
    EXPECT_EQ(read.invalid, c.notes) << c.yaml;
  }
}

// The pause after a restart of the monitoring server: one collection period unless set, "0" for
// none, never longer than the period.
TEST(RestartPauseSetting, DefaultsToThePeriodAndIsNeverLonger) {
  struct Case {
    const char* section;
    milliseconds expected;
    std::vector<std::string> notes;
  };
  // The period sets both the default and the upper limit. With pull_interval 10s an unset pause is
  // 10,000 ms, and a pause of 20s is cut to the same 10,000 ms. A pause that is too long and one
  // that cannot be read end at the same value but with different notes.
  const std::vector<Case> cases = {
      {"{}", milliseconds(30'000), {}},
      {"{restart_pause: 0}", milliseconds(0), {}},
      {"{restart_pause: 10s}", milliseconds(10'000), {}},
      {"{restart_pause: 1m}", milliseconds(30'000),
       {"monitor_server.restart_pause 1m is longer than the collection period, using 30000 ms"}},
      {"{restart_pause: soon}", milliseconds(30'000),
       {"invalid monitor_server.restart_pause soon, using the collection period"}},
      {"{restart_pause: 500us}", milliseconds(30'000),
       {"invalid monitor_server.restart_pause 500us, using the collection period"}},
      {"{pull_interval: 10s}", milliseconds(10'000), {}},
      {"{pull_interval: 10s, restart_pause: 20s}", milliseconds(10'000),
       {"monitor_server.restart_pause 20s is longer than the collection period, using 10000 ms"}},
  };
  for (const Case& c : cases) {
    LocalSettings read;
    const std::string yaml = std::string("monitor_server: ") + c.section;
    // ASSERT stops here if the document was refused, since the settings compared below would then
    // say nothing about the pause.
    ASSERT_TRUE(DecodeLocalSettings(yaml, read).ok()) << yaml;
    EXPECT_EQ(read.features.monitor_server.collector.restart_pause, c.expected) << yaml;
    EXPECT_EQ(read.invalid, c.notes) << yaml;
  }
}

// The rows of the README's configuration table: each key with the defaults its row names, in the
// order the row names its keys.
std::map<std::string, std::string> ReadmeDefaults(std::vector<std::string>& keys_seen) {
  // QPM_SOURCE_DIR must be defined by the build. If the file cannot be opened, the loop below
  // reads no line and no key is found, which the test that calls this reports as a missing table.
  std::ifstream in(std::string(QPM_SOURCE_DIR) + "/README.md");
  std::map<std::string, std::string> out;
  // A key is one section and one name in lower case, joined by a dot and put in backticks; other
  // code text in the cell does not match.
  const std::regex key_re("`([a-z_]+\\.[a-z_]+)`");
  const std::regex quoted_re("\"([^\"]*)\"");
  std::string line;
  while (std::getline(in, line)) {
    // Only table rows whose first cell starts with code text count, so prose, the heading row and
    // the separator row are passed over.
    if (line.rfind("| `", 0) != 0) continue;
    // The search starts after the opening "| ", so it finds the bar that ends the first cell. Keys
    // are looked for before it and defaults after it.
    const size_t cell_end = line.find(" |", 2);
    const std::string first = line.substr(0, cell_end);
    std::vector<std::string> keys;
    for (std::sregex_iterator it(first.begin(), first.end(), key_re), end; it != end; ++it) keys.push_back((*it)[1]);
    std::vector<std::string> values;
    for (size_t at = line.find("(default", cell_end); at != std::string::npos; at = line.find("(default", at + 1)) {
      // A bare "(default)" names the value written before it, which the search after this loop
      // handles.
      if (line.compare(at, 9, "(default)") == 0) continue;
      const bool several = line.compare(at, 9, "(defaults") == 0;
      // The clause ends at a semicolon or a closing bracket: "(default 30s; 0 for none)" is cut to
      // "(default 30s".
      const size_t stop = line.find_first_of(";)", at + 1);
      const std::string part = line.substr(at, stop - at);
      std::vector<std::string> quoted;
      for (std::sregex_iterator it(part.begin(), part.end(), quoted_re), end; it != end; ++it) quoted.push_back((*it)[1]);
      if (!quoted.empty()) {
        // Quoted texts win over bare words. "(defaults" takes all of them, while "(default" takes
        // just the first, as later ones may be part of an explanation.
        values.insert(values.end(), quoted.begin(), several ? quoted.end() : quoted.begin() + 1);
      } else {
        // Without quotes the value is the first word after the space, less a trailing comma or
        // colon: "(default 10s, at least" gives "10s".
        std::istringstream words(part.substr(part.find(' ') + 1));
        std::string word;
        words >> word;
        if (!word.empty() && (word.back() == ',' || word.back() == ':')) word.pop_back();
        values.push_back(word);
      }
    }
    // Or the value the row calls the default: "false" (the default), "true" (default).
    std::smatch named;
    if (values.empty() && std::regex_search(line, named, std::regex("\"([^\"]*)\" \\((the )?default\\)"))) {
      values.push_back(named[1]);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      keys_seen.push_back(keys[i]);
      // As many values as keys are paired by position; otherwise the first value holds for each
      // key of the row. A key without a value is left out of the map but stays in keys_seen, so
      // the caller can tell a missing default from a missing row.
      if (!values.empty()) out[keys[i]] = values.size() == keys.size() ? values[i] : values[0];
    }
  }
  return out;
}

// What an operator's default text means, in the catalog's terms.
std::string Normalised(config::SettingsCatalog::Kind kind, const std::string& text) {
  using Kind = config::SettingsCatalog::Kind;
  // The catalog gives durations as whole milliseconds, and ParseDuration gives nanoseconds, so
  // "1m30s" becomes "90000". Text that cannot be read turns into a message that equals no number,
  // and the failed comparison then prints it.
  if (kind == Kind::kDuration) {
    if (text == "off") return "0";
    Result<int64_t> ns = config::ParseDuration(text);
    return ns.ok() ? std::to_string(*ns / 1'000'000) : "unreadable duration " + text;
  }
  // "4, 8" in the README and "4,8" in the catalog are the same budget.
  if (kind == Kind::kBudget) return std::regex_replace(text, std::regex(" "), "");
  return text;
}

TEST(SettingsDocumentation, TheReadmeListsEveryKeyWithItsDefault) {
  std::vector<std::string> readme_keys;
  const std::map<std::string, std::string> readme = ReadmeDefaults(readme_keys);
  ASSERT_FALSE(readme_keys.empty()) << "no configuration table in the README";
  std::vector<std::string> struct_keys;
  std::set<std::string> sections;
  // This loop goes from the settings to the README and gathers the keys and sections that the loop
  // after it needs for the way back.
  for (const auto& entry : FeatureSettingsCatalog()) {
    struct_keys.push_back(entry.key);
    sections.insert(entry.key.substr(0, entry.key.find('.')));
    EXPECT_TRUE(std::count(readme_keys.begin(), readme_keys.end(), entry.key))
        << entry.key << " is not in the README's configuration table";
    // An empty text default has no value that a row could name, so the presence of the key is
    // enough.
    if (entry.kind == config::SettingsCatalog::Kind::kText && entry.default_value.empty()) continue;
    auto documented = readme.find(entry.key);
    // A free-form list is compared where the README names its default as a value; a fallback
    // that is a rule ("the same-host rule") has no value to compare.
    if (entry.kind == config::SettingsCatalog::Kind::kParsed && documented == readme.end()) continue;
    if (documented == readme.end()) {
      ADD_FAILURE() << entry.key << ": the README names no default, the settings say " << entry.default_value;
      // There is no documented value to compare, and documented must not be dereferenced at the
      // end of the map.
      continue;
    }
    EXPECT_EQ(Normalised(entry.kind, documented->second), entry.default_value)
        << entry.key << ": the README says " << documented->second;
  }
  // And no row of those sections names a key that the settings do not have.
  for (const std::string& key : readme_keys) {
    // Rows for sections outside the catalog cannot be judged against it and are skipped.
    if (!sections.count(key.substr(0, key.find('.')))) continue;
    EXPECT_TRUE(std::count(struct_keys.begin(), struct_keys.end(), key))
        << key << " is in the README but no setting";
  }
}

}  // namespace
}  // namespace qpm::app
