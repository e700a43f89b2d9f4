// The features' sections of config.yaml. Each is its feature's settings struct, whose field list
// (its Visit) holds every key, kind and default; this file only says which section is which.
#pragma once

#include <string>
#include <vector>

#include "app/alerts_settings.h"
#include "app/http_server_settings.h"
#include "app/monitor_server_settings.h"
#include "clients/hosts_service.h"
#include "config/config.h"
#include "config/settings_reader.h"
#include "service/notifications/notifier.h"
#include "service/rules/peer_notice.h"
#include "service/terminal/terminal.h"

namespace qpm::app {

// A peer's worst case when told to regenerate: its regeneration may wait for a running one, and
// each runs two checks and up to two restarts.
std::chrono::milliseconds PeerWorstCase(const service::RuleFileSettings& rule_file);

struct FeatureSettings {
  HttpServerSettings http_server;
  MonitorServerSettings monitor_server;
  clients::HostsServiceSettings hosts_service;
  terminal::TerminalSettings terminal;
  service::NotifierSettings notifications;
  AlertsSettings alerts;
  service::PeerNoticeSettings replication;

  // Calls `section(name, settings)` for each section.
  template <typename F>
  void Sections(F&& section) {
    section("http_server", http_server);
    section("monitor_server", monitor_server);
    // A peer's deadline defaults to above its worst case, from the rule file's timeouts.
    replication.timeout = PeerWorstCase(monitor_server.rule_file);
    section("replication", replication);
    section("hosts_service", hosts_service);
    section("terminal", terminal);
    section("notifications", notifications);
    section("alerts", alerts);
  }
};

// config.yaml: the connection settings and the features' sections, read with one decoder.
struct LocalSettings {
  config::LocalConfig local;
  FeatureSettings features;
  // "invalid <section>.<key> <text>, using <default>" for each value that did not read; logged
  // once logging is set up.
  std::vector<std::string> invalid;
};

// Fails as config::DecodeLocalConfig does; values of the right shape that do not read are noted.
Status DecodeLocalSettings(const std::string& yaml, LocalSettings& out);
// The secrets that config.yaml leaves empty, from the environment (config::TakeSecretsFromEnvironment).
void TakeSecretsFromEnvironment(LocalSettings& out, const std::function<const char*(const char*)>& lookup);

// Every key of the features' sections with its default.
std::vector<config::SettingsCatalog::Entry> FeatureSettingsCatalog();

}  // namespace qpm::app
