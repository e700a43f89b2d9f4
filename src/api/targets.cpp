// The monitoring server's scrape targets: its HTTP service discovery reads this list.
#include "api/routes.h"
#include "base/gzip.h"
#include "http/envelope.h"
#include "logger/logger.h"
#include "service/hosts/scrape_targets.h"

namespace qpm::api {
namespace {

void ListTargets(service::ScrapeTargets& targets, http::Context& c) {
  auto answer = targets.Current();
  if (!answer.ok()) {
    logger::Error("{}", answer.status().message());
    return http::Fail(c, nullptr, answer.status().message());
  }
  c.SetHeader("Vary", "Accept-Encoding");
  if (base::AcceptsGzip(c.GetHeader("Accept-Encoding"))) {
    c.SetHeader("Content-Encoding", "gzip");
    return c.Data(200, http::kJsonContentType, (*answer)->gzip);
  }
  c.Data(200, http::kJsonContentType, (*answer)->json);
}

}  // namespace

void AddTargetRoutes(http::Router::Group& api, std::shared_ptr<service::ScrapeTargets> targets) {
  api.GET("/monitor/targets", Bind(targets, ListTargets));
}

}  // namespace qpm::api
