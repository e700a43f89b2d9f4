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

namespace qpm::api {
namespace {

using service::AgentService;
using service::HostViews;

// The page, or the whole list when "paged" is "false".
template <typename T>
void ReplyPage(http::Context& c, const Result<base::Page<T>>& page, const model::OrderedJson& failure_data) {
  // The caller chooses the data sent with a failure, so each list keeps its own shape: null for
  // monitored hosts, an empty array for hosts without an agent.
  if (!page.ok()) return http::Fail(c, failure_data, page.status().message());
  http::DataPagination(c, model::ToJson(page->items), page->total, page->request);
}

void ListMonitoredHosts(HostViews& views, http::Context& c) {
  // The page is read and checked even when the whole list is asked for, so a "size" of "x" fails
  // with "paged" set to "false" too.
  auto page = ReadPage(c);
  if (!page.ok()) return http::Fail(c, nullptr, page.status().message());
  // Only the exact text "false" asks for the whole list; an absent value or "False" keeps the
  // paging.
  ReplyPage(c, views.Monitored(c.GetHeader(kTokenHeader), c.Query("search"), *page, c.Query("paged") == "false"),
            nullptr);
}

void ListHostsWithoutAgent(HostViews& views, http::Context& c) {
  auto page = ReadPage(c);
  if (!page.ok()) return http::Fail(c, nullptr, page.status().message());
  // A failure of the service answers with an empty array, while a bad page value above still
  // answers with null.
  ReplyPage(c, views.WithoutAgent(c.GetHeader(kTokenHeader), c.Query("search"), *page, c.Query("paged") == "false"),
            model::OrderedJson::array());
}

// A reply has three outcomes: a failed status answers with null data, an accepted one with its
// results and `done`, and one not accepted is a failure that still carries the results, under the
// reply's own message.
template <typename T>
void ReplyBatches(http::Context& c, const Result<service::BatchReply<T>>& reply, const char* done) {
  if (!reply.ok()) return http::Fail(c, nullptr, reply.status().message());
  if (reply->accepted) return http::Success(c, model::ToJson(reply->results), done);
  http::Fail(c, model::ToJson(reply->results), reply->message);
}

void ListBatches(HostViews& views, http::Context& c) {
  ReplyBatches(c, views.Batches(c.GetHeader(kTokenHeader)), "已获取全部批次");
}

void ListBatchHosts(HostViews& views, http::Context& c) {
  ReplyBatches(c, views.BatchHosts(c.GetHeader(kTokenHeader), c.Query("id")), "已获取批次内所有主机");
}

// The body of the agent operations; an undecodable one is answered with HTTP 400.
Result<model::MonitorOptRequest> ReadRequest(http::Context& c) {
  model::MonitorOptRequest request;
  // The lambda picks the FromJson overload for this record. On failure only the status comes back,
  // and the calling handler writes the envelope.
  QPM_RETURN_IF_ERROR(http::BindJSON(
      c, request, [](const model::Json& in, model::MonitorOptRequest& out) { return model::FromJson(in, out); }));
  return request;
}

// Unlike update and removal, installing reports no busy hosts: the service's status alone decides
// the answer.
void InstallAgents(AgentService& agents, http::Context& c) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  if (Status err = agents.Install(std::move(*request)); !err.ok()) return http::Fail(c, nullptr, err.message());
  http::Success(c, nullptr, "已开始注册监控组件");
}

// Update and removal: hosts busy with another operation refuse the request, and the answer says
// how many there are and what they cannot do (`refused`); otherwise `started` is the answer.
using AgentOperation = Result<service::AgentOperationOutcome> (AgentService::*)(model::MonitorOptRequest) const;

// Update and removal differ only in the member function and the two texts, so both run through
// here. The outcome may be read only after its status is known to be ok.
void StartAgentOperation(AgentService& agents, http::Context& c, AgentOperation operation, const char* refused,
                         const char* started) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  auto outcome = (agents.*operation)(std::move(*request));
  if (!outcome.ok()) return http::Fail(c, nullptr, outcome.status().message());
  // One busy host is enough to turn the whole answer into a failure. With three of them and the
  // update's text it reads "有3台机器正在进行其他操作，不能升级".
  if (!outcome->busy.empty()) {
    return http::Fail(c, nullptr, fmt::format("有{}台机器正在进行其他操作，{}", outcome->busy.size(), refused));
  }
  http::Success(c, nullptr, started);
}

void UpdateAgents(AgentService& agents, http::Context& c) {
  StartAgentOperation(agents, c, &AgentService::Update, "不能升级", "已开始升级监控组件");
}

// Asks whether the hosts could be removed and starts no removal itself.
void CheckRemovable(AgentService& agents, http::Context& c) {
  auto request = ReadRequest(c);
  if (!request.ok()) return http::Fail(c, nullptr, request.status().message());
  auto in_rules = agents.HostsInRules(request->host_ids);
  if (!in_rules.ok()) return http::Fail(c, nullptr, in_rules.status().message());
  // A non-empty list is answered as a failure whose data names the hosts in the way: if two ids
  // come back for a request of five hosts, "canNotRemove" holds those two.
  if (!in_rules->empty()) return http::Fail(c, {{"canNotRemove", *in_rules}}, "不可以卸载的主机id列表");
  http::Success(c, nullptr, "可以全部卸载");
}

void RemoveAgents(AgentService& agents, http::Context& c) {
  StartAgentOperation(agents, c, &AgentService::Remove, "不能卸载", "正在卸载监控组件");
}

// The body goes to the service undecoded, and the kind of its reply alone selects the form of the
// answer.
void RecordScriptResult(AgentService& agents, http::Context& c) {
  service::ScriptResultReply reply = agents.RecordScriptResult(c.Req().body);
  switch (reply.kind) {
    case service::ScriptResultReply::Kind::kSuccess: return http::Success(c, nullptr, reply.message);
    case service::ScriptResultReply::Kind::kFailure: return http::Fail(c, nullptr, reply.message);
    // This kind gets a bare HTTP 200 without the envelope.
    case service::ScriptResultReply::Kind::kNoBody: return c.WriteStatusNow(200);
  }
}

void ForgetDepartedHosts(AgentService& agents, http::Context& c) {
  auto stats = agents.RemoveDepartedHosts(c.Req().body);
  if (!stats.ok()) return http::Fail(c, nullptr, stats.status().message());
  // Hosts that failed do not make the request fail: with 3 removed, 1 failed and 2 ignored the
  // answer is still a success, and the sender has to read the counts.
  model::OrderedJson data = {{"success", stats->success}, {"failed", stats->failed}, {"ignore", stats->ignore}};
  http::Success(c, data, "监控组件卸载agent数据统计");
}

}  // namespace

// Both services must be non-null, because Bind dereferences them on each request. The handlers
// hold shared ownership, which keeps the services alive as long as the routes.
void AddHostRoutes(http::Router::Group& api, std::shared_ptr<HostViews> views, std::shared_ptr<AgentService> agents) {
  api.GET("/hosts/lists", Bind(views, ListMonitoredHosts));
  api.GET("/hosts/notInstalled", Bind(views, ListHostsWithoutAgent));
  api.GET("/hosts/batches", Bind(views, ListBatches));
  api.GET("/hosts/batchIps", Bind(views, ListBatchHosts));
  api.POST("/agent/register", Bind(agents, InstallAgents));
  api.POST("/agent/update", Bind(agents, UpdateAgents));
  api.POST("/agent/testRemove", Bind(agents, CheckRemovable));
  api.POST("/agent/remove", Bind(agents, RemoveAgents));
  api.POST("/hosts/scriptResult", Bind(agents, RecordScriptResult));
  api.POST("/removeAgents", Bind(agents, ForgetDepartedHosts));
}

}  // namespace qpm::api
