// quor-plugin-monitor: the start-up sequence. The first failure ends the process with status
// -1 (255); a shutdown signal while serving ends it with status 0.
#include <cstdio>
#include <memory>

#include "config/config.h"
#include "global/global.h"
#include "http/http_service.h"
#include "logger/logger.h"

namespace {

constexpr int kStartupFailed = 255;  // -1 as the parent sees it

}  // namespace

int main() {
  using namespace qpm;

  // 1. Local configuration.
  auto local = std::make_shared<config::LocalConfig>();
  if (Status err = config::load("./config.yaml", *local)) {
    std::printf("failed to load configure, exit.. %s\n", err->Text().c_str());
    return kStartupFailed;
  }
  global::LocalConf.Store(local);

  // 2. Configuration centre, 3. logging, 4. database, 5. Redis and 6. the first alert
  // collection are wired in here as those modules arrive.

  // 7. The HTTP service; its run blocks until a shutdown signal.
  std::unique_ptr<http::WebService> service = http::HttpServiceInit(nullptr);
  if (Status err = service->Run()) logger::Error("%s", *err);
  return 0;
}
