#include "app/feature_settings.h"

namespace qpm::app {

Status DecodeLocalSettings(const std::string& yaml, LocalSettings& out) {
  return config::DecodeLocalConfig(yaml, out.local, [&out](config::YamlDecoder& d, const YAML::Node& root) {
    out.features.Sections([&](const char* name, auto& settings) {
      config::SettingsReader reader(d, d.Record(root, name), name, out.invalid);
      settings.Visit(reader);
    });
  });
}

void TakeSecretsFromEnvironment(LocalSettings& out, const std::function<const char*(const char*)>& lookup) {
  config::TakeSecretsFromEnvironment(out.local, lookup,
                                     {{"QPM_NOTIFY_SECRET_KEY", &out.features.notifications.secret_key}});
}

std::vector<config::SettingsCatalog::Entry> FeatureSettingsCatalog() {
  FeatureSettings defaults;
  std::vector<config::SettingsCatalog::Entry> out;
  defaults.Sections([&out](const char* name, auto& settings) {
    config::SettingsCatalog catalog(name);
    settings.Visit(catalog);
    out.insert(out.end(), catalog.entries().begin(), catalog.entries().end());
  });
  return out;
}

}  // namespace qpm::app
