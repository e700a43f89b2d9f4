// The process's own figures under the names every Prometheus client library uses (process_*):
// CPU time, memory, descriptors and the start time, read from /proc when scraped.
#pragma once

#include "metrics/exposition.h"

namespace qpm::app {

void RenderProcessMetrics(metrics::Exposition& out);

}  // namespace qpm::app
