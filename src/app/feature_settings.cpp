/*
 * Reads, completes and lists the feature settings by walking their sections with different
 * visitors. Decoding fills the values, the environment step supplies secrets, and the catalog
 * collects entries from default-constructed settings.
 */
#include "app/feature_settings.h"

namespace qpm::app {

std::chrono::milliseconds PeerWorstCase(const service::RuleFileSettings& rule_file) {
  // With a command timeout of 10 s and a restart timeout of 30 s this gives 2 * (20 + 60) + 60 =
  // 220 s. The outer 2 covers the running regeneration and the one waiting for it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      2 * (2 * rule_file.command_timeout + 2 * rule_file.restart_timeout) + std::chrono::minutes(1));
}

Status DecodeLocalSettings(const std::string& yaml, LocalSettings& out) {
  return config::DecodeLocalConfig(yaml, out.local, [&out](config::YamlDecoder& d, const YAML::Node& root) {
    out.features.Sections([&](const char* name, auto& settings) {
      // Every section's reader appends to the same list, so one bad value does not hide those in
      // later sections.
      config::SettingsReader reader(d, d.Record(root, name), name, out.invalid);
      settings.Visit(reader);
    });
  });
}

void TakeSecretsFromEnvironment(LocalSettings& out, const std::function<const char*(const char*)>& lookup) {
  // The pointers lead into `out`, so the feature secrets are filled in place.
  config::TakeSecretsFromEnvironment(out.local, lookup,
                                     {{"QPM_PEER_SECRET", &out.features.replication.secret},
                                      {"QPM_NOTIFY_SECRET_KEY", &out.features.notifications.secret_key}});
}

std::vector<config::SettingsCatalog::Entry> FeatureSettingsCatalog() {
  std::vector<config::SettingsCatalog::Entry> out;
  const auto list = [&out](const char* name, auto& settings) {
    config::SettingsCatalog catalog(name);
    settings.Visit(catalog);
    out.insert(out.end(), catalog.entries().begin(), catalog.entries().end());
  };
  // Nothing is decoded here: the entries show the defaults, including the replication timeout that
  // Sections derives from the default rule-file timeouts.
  config::LocalConfig local;
  local.Sections(list);
  FeatureSettings features;
  features.Sections(list);
  return out;
}

}  // namespace qpm::app
