// Connections the server closed as soon as it accepted them, for the metrics page: a client
// address past its own share (http_server.max_connections_per_source), or a server holding all
// the connections it may (answered 503).
#pragma once

#include "metrics/exposition.h"
#include "metrics/metric_types.h"

namespace qpm::http {

struct ConnectionMetrics {
  metrics::Counter over_source_limit;
  metrics::Counter over_connection_limit;

  // The family quor_monitor_http_connections_refused_total, by reason.
  void Render(metrics::Exposition& out) const;
};

}  // namespace qpm::http
