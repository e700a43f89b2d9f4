// Rule routes: the front end lists, adds, changes and deletes rules; the other instances ask this
// one to regenerate its rule file after a change they made.
#include <fmt/format.h>

#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include "model/records.h"
#include "service/rules/rule_service.h"

namespace qpm::api {
namespace {

using service::RuleService;

// The answer to a rule body that does not decode, on add and on update alike; the decoder's own
// error goes to the request log.
constexpr const char* kUndecodableRule = "parameter error";

// Decodes the body into a rule (HTTP status 400 when it does not decode).
bool BindRule(http::Context& c, model::Rule& rule) {
  return http::BindJSON(c, rule, [](const model::Json& in, model::Rule& out) { return model::FromJson(in, out); }).ok();
}

std::string ChangedMessage(const std::vector<model::RuleTarget>& unconfigurable, const char* all_done) {
  if (unconfigurable.empty()) return all_done;
  return fmt::format("部分主机告警规则配置成功，有{}台机器状态异常且未注册过监控组件，无法配置告警规则",
                     unconfigurable.size());
}

void RewriteOnNotice(RuleService& rules, http::Context& c) {
  if (Status err = rules.RewriteOnPeerNotice(c.GetHeader(service::kPeerSecretHeader)); !err.ok()) {
    return http::Fail(c, nullptr, err.message());
  }
  http::Success(c, nullptr, "成功更新告警配置");
}

void ListRules(RuleService& rules, http::Context& c) {
  const std::string token = c.GetHeader(kTokenHeader);
  Result<base::PageRequest> page = ReadPage(c);
  if (!page.ok()) return http::Fail(c, nullptr, page.status().message());
  auto listed = rules.SearchRules(token, c.Query("search"), *page);
  if (!listed.ok()) return http::Fail(c, nullptr, listed.status().message());
  http::DataPagination(c, model::ToJson(listed->items), listed->total, *page);
}

// An operation that adds or changes the rule of a request for its caller.
using RuleChange = Result<std::vector<model::RuleTarget>> (RuleService::*)(const std::string& token,
                                                                         const std::string& web_address,
                                                                         model::Rule rule, const model::UserInfo& user);

// The route of a change to a rule: the caller, the rule from the body, the change, and the answer
// that names the hosts left out.
http::Handler ChangeRuleRoute(std::shared_ptr<RuleService> rules, RuleChange change, const char* done) {
  return [rules = std::move(rules), change, done](http::Context& c) {
    const std::string token = c.GetHeader(kTokenHeader);
    const std::string web_address = c.GetHeader(kWebAddressHeader);
    Result<model::UserInfo> user = DecodeUserHeader(c.GetHeader(kUserHeader));
    if (!user.ok()) return http::Fail(c, nullptr, user.status().message());
    model::Rule rule;
    if (!BindRule(c, rule)) return http::Fail(c, nullptr, kUndecodableRule);
    auto unconfigurable = ((*rules).*change)(token, web_address, std::move(rule), *user);
    if (!unconfigurable.ok()) return http::Fail(c, nullptr, unconfigurable.status().message());
    http::Success(c, nullptr, ChangedMessage(*unconfigurable, done));
  };
}

void DeleteRule(RuleService& rules, http::Context& c) {
  const std::string id = c.Query("id");
  Result<model::UserInfo> user = DecodeUserHeader(c.GetHeader(kUserHeader));
  if (!user.ok()) return http::Fail(c, nullptr, user.status().message());
  if (Status err = rules.DeleteRule(id, *user); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "删除成功");
}

void ListVocabulary(RuleService& rules, http::Context& c) {
  service::RuleVocabulary v = rules.Vocabulary();
  model::OrderedJson data = {{"metrics", v.metrics},
                             {"ruleLevel", v.rule_levels},
                             {"alertLevel", v.alert_levels},
                             {"alertState", v.alert_states}};
  http::Success(c, data, "获取到监控指标和告警级别");
}

}  // namespace

void AddRuleRoutes(http::Router::Group& api, std::shared_ptr<RuleService> rules) {
  api.GET("/alert/update", Bind(rules, RewriteOnNotice));
  api.GET("/alert/query", Bind(rules, ListRules));
  api.POST("/alert/add", ChangeRuleRoute(rules, &RuleService::AddRule, "添加告警配置成功"));
  api.POST("/alert/update", ChangeRuleRoute(rules, &RuleService::UpdateRule, "已更新告警配置"));
  api.GET("/alert/delete", Bind(rules, DeleteRule));
  api.GET("/alert/metrics", Bind(rules, ListVocabulary));
}

}  // namespace qpm::api
