/*
 * Writes both counts of refused connections as one counter family, told apart by the reason label,
 * so that summing over the label gives the total.
 */
#include "http/connection_metrics.h"

namespace qpm::http {

void ConnectionMetrics::Render(metrics::Exposition& out) const {
  out.ByLabel("quor_monitor_http_connections_refused_total", "counter",
              "Connections closed as soon as they were accepted: per_source_limit (the client address held "
              "http_server.max_connections_per_source already), connection_limit (the server held all it may; "
              "answered 503).",
              "reason",
              {{"per_source_limit", over_source_limit.Value()}, {"connection_limit", over_connection_limit.Value()}});
}

}  // namespace qpm::http
