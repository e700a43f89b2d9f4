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
  // The bytes are the answer's own: served without a copy, kept alive until written.
  const std::shared_ptr<const service::ScrapeTargetsAnswer>& whole = *answer;
  if (base::AcceptsGzip(c.GetHeader("Accept-Encoding"))) {
    c.SetHeader("Content-Encoding", "gzip");
    return c.Data(200, http::kJsonContentType, std::shared_ptr<const std::string>(whole, &whole->gzip));
  }
  c.Data(200, http::kJsonContentType, std::shared_ptr<const std::string>(whole, &whole->json));
}

}  // namespace

void AddTargetRoutes(http::Router::Group& api, std::shared_ptr<service::ScrapeTargets> targets) {
  api.GET("/monitor/targets", Bind(targets, ListTargets));
}

}  // namespace qpm::api
