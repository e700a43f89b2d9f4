// The owner of the running service. It runs the start-up sequence, strictly in order, and the
// first failure ends the process with status 255:
//   1. ./config.yaml;  2. the configuration centre (remote document, its listener, the
//   permission document);  3. logging;  4. PostgreSQL;  5. Redis;  6. one complete alert
//   collection, then the periodic collector;  7. the HTTP service, which registers the instance
//   and serves until SIGTERM, SIGINT or SIGQUIT, after which the process ends with status 0.
// It alone replaces the process-wide values (src/global) that the other parts read.
#pragma once

namespace qpm::app {

// Runs the service; returns only through process exit.
[[noreturn]] void Main();

}  // namespace qpm::app
