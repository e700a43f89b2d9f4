// Host and agent routes: the front end lists monitored and unmonitored hosts and the platform's
// batches and asks for the agent to be installed, updated or removed; the hosts service posts
// each host's script result back and reports hosts that left the platform.
#include <fmt/format.h>

#include "api/request.h"
#include "api/routes.h"
#include "http/envelope.h"
#include "model/platform.h"
#include "model/records.h"
#include "service/hosts/agent_service.h"
#include "service/hosts/host_views.h"
#include "clients/hosts_service.h"

namespace qpm::api {
namespace {

using service::AgentService;

// The whole list when "paged" is "false" (page and size as read), else one page of it.
template <typename T>
void ReplyList(http::Context& c, const std::vector<T>& items, base::PaginationQ page) {
  const auto total = static_cast<int64_t>(items.size());
  if (c.Query("paged") == "false") return http::DataPagination(c, model::ToJson(items), total, page);
  auto slice = base::DataPaging(page, items, total);
  if (!slice.ok()) return http::Fail(c, nullptr, slice.status().message());
  http::DataPagination(c, model::ToJson(*slice), total, page);
}

void MonitorHostLists(http::Context& c) {
  const std::string token = c.GetHeader(kTokenHeader);
  const std::string search = c.Query("search");
  auto page = ReadPage(c);
  if (!page.ok()) return http::Fail(c, nullptr, page.status().message());
  auto view = service::MonitorHostAll(token, search);
  if (!view.ok()) return http::Fail(c, nullptr, view.status().message());
  ReplyList(c, view->items, *page);
}

void NotInstalledMonitorHostList(http::Context& c) {
  auto page = ReadPage(c);
  if (!page.ok()) return http::Fail(c, nullptr, page.status().message());
  auto view = service::NotInstalledMonitorHostList(c.GetHeader(kTokenHeader), c.Query("search"));
  if (!view.ok()) return http::Fail(c, model::OrderedJson::array(), view.status().message());
  ReplyList(c, view->items, *page);
}

template <typename Reply>
void ReplyBatches(http::Context& c, const Result<Reply>& reply, const char* done) {
  if (!reply.ok()) return http::Fail(c, nullptr, reply.status().message());
  if (reply->Code == "0") return http::Success(c, model::ToJson(reply->Results), done);
  http::Fail(c, model::ToJson(reply->Results), reply->Message);
}

void GetBatches(http::Context& c) {
  ReplyBatches(c, service::GetBatches(c.GetHeader(kTokenHeader)), "已获取全部批次");
}

void GetBatchHostsBybatchId(http::Context& c) {
  ReplyBatches(c, service::GetBatchHostsBybatchId(c.GetHeader(kTokenHeader), c.Query("id")), "已获取批次内所有主机");
}

// The body of the agent operations; an undecodable one is answered with HTTP 400.
Result<model::MonitorOptRequest> ReadRequest(http::Context& c) {
  model::MonitorOptRequest request;
  QPM_RETURN_IF_ERROR(http::BindJSON(
      c, request, [](const model::Json& in, model::MonitorOptRequest& out) { return model::FromJson(in, out); }));
  return request;
}

std::string BusyMessage(size_t busy, const char* refused) { return fmt::format("有{}台机器正在进行其他操作，{}", busy, refused); }

void MonitorAgentInstall(AgentService& agents, http::Context& c) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  if (Status err = agents.Install(std::move(*request)); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "已开始注册监控组件");
}

void MonitorAgentUpdate(AgentService& agents, http::Context& c) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  auto outcome = agents.Update(std::move(*request));
  if (!outcome.ok()) return http::Fail(c, nullptr, outcome.status().message());
  if (!outcome->busy.empty()) return http::Fail(c, nullptr, BusyMessage(outcome->busy.size(), "不能升级"));
  http::Success(c, nullptr, "已开始升级监控组件");
}

void CanRemove(AgentService& agents, http::Context& c) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  auto in_rules = agents.HostsInRules(request->HostIds);
  if (!in_rules.ok()) return http::Fail(c, nullptr, in_rules.status().message());
  if (!in_rules->empty()) return http::Fail(c, {{"canNotRemove", *in_rules}}, "不可以卸载的主机id列表");
  http::Success(c, nullptr, "可以全部卸载");
}

void MonitorAgentRemove(AgentService& agents, http::Context& c) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  auto outcome = agents.Remove(std::move(*request));
  if (!outcome.ok()) return http::Fail(c, nullptr, outcome.status().message());
  if (!outcome->busy.empty()) return http::Fail(c, nullptr, BusyMessage(outcome->busy.size(), "不能卸载"));
  http::Success(c, nullptr, "正在卸载监控组件");
}

void ScriptResult(AgentService& agents, http::Context& c) {
  service::ScriptResultReply reply = agents.RecordScriptResult(c.Req().body);
  switch (reply.kind) {
    case service::ScriptResultReply::Kind::kSuccess: return http::Success(c, nullptr, reply.message);
    case service::ScriptResultReply::Kind::kFailure: return http::Fail(c, nullptr, reply.message);
    case service::ScriptResultReply::Kind::kNoBody: return c.WriteStatusNow(200);
  }
}

void RemoveAgents(AgentService& agents, http::Context& c) {
  auto stats = agents.RemoveDepartedHosts(c.Req().body);
  if (!stats.ok()) return http::Fail(c, nullptr, stats.status().message());
  model::OrderedJson data = {{"success", stats->success}, {"failed", stats->failed}, {"ignore", stats->ignore}};
  http::Success(c, data, "监控组件卸载agent数据统计");
}

}  // namespace

void AddHostRoutes(http::Router::Group& api, std::shared_ptr<AgentService> agents) {
  api.GET("/hosts/lists", MonitorHostLists);
  api.GET("/hosts/notInstalled", NotInstalledMonitorHostList);
  api.GET("/hosts/batches", GetBatches);
  api.GET("/hosts/batchIps", GetBatchHostsBybatchId);
  api.POST("/agent/register", Bind(agents, MonitorAgentInstall));
  api.POST("/agent/update", Bind(agents, MonitorAgentUpdate));
  api.POST("/agent/testRemove", Bind(agents, CanRemove));
  api.POST("/agent/remove", Bind(agents, MonitorAgentRemove));
  api.POST("/hosts/scriptResult", Bind(agents, ScriptResult));
  api.POST("/removeAgents", Bind(agents, RemoveAgents));
}

}  // namespace qpm::api
