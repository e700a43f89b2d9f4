// The wiring of every feature: stores on the live pool, clients on their settings, services on
// their stores and clients, all made once at start-up from the local settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/router.h"
#include "app/feature_settings.h"
#include "app/live_values.h"
#include "app/readiness.h"
#include "clients/monitoring_server.h"
#include "config/config.h"
#include "nacos/naming.h"
#include "service/alerts/alert_collector.h"
#include "service/alerts/alert_retention.h"
#include "service/notifications/notifier.h"

namespace qpm::app {

// The monitoring server beside this instance, from config.yaml.
std::shared_ptr<const clients::MonitoringServer> MakeMonitoringServer(const config::LocalConfig& local,
                                                                     const FeatureSettings& features);
// The alert collector on the live pool.
std::shared_ptr<service::AlertCollector> MakeCollector(LiveValues& live, const FeatureSettings& features,
                                                       std::shared_ptr<const clients::MonitoringServer> monitor);

struct Wiring {
  LiveValues* live = nullptr;
  config::LocalConfig local;
  FeatureSettings features;
  std::shared_ptr<nacos::Naming> naming;
  std::shared_ptr<const nacos::Transport> nacos_transport;  // counted on the metrics page
  std::shared_ptr<const clients::MonitoringServer> monitor;
  std::shared_ptr<service::AlertCollector> collector;  // told to skip a tick after each restart
  std::shared_ptr<const service::Notifier> notifier;   // sends the channels' test messages
  // The "ip:port" this instance registers, known once the server has bound its port.
  std::function<std::string()> own_address;
  std::string service_name;  // the name it registers under, which its peers share
  size_t descriptors = 1024;  // the soft descriptor limit in force
  // Whether the neighbours answer: /readyz, and the neighbours' gauge of the metrics page.
  std::shared_ptr<Readiness> readiness;
};

api::Services MakeServices(const Wiring& wiring);
// The senders of the alert notifications (not started).
std::shared_ptr<service::Notifier> MakeNotifier(LiveValues& live, const FeatureSettings& features);
// The deletion of old ended alerts of alerts.retention (off when unset).
std::shared_ptr<service::AlertRetention> MakeRetention(LiveValues& live, const FeatureSettings& features);

}  // namespace qpm::app
