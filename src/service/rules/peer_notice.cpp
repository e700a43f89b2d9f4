#include "service/rules/peer_notice.h"

#include "httpclient/http_client.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::service {
namespace {

constexpr const char* kUpdatePath = "/api/quor-plugin-monitor/alert/update";

// The two keys of a peer's envelope that tell its outcome.
struct PeerReply {
  int64_t Code = 0;
  std::string Message;
};

Result<PeerReply> DecodeReply(const std::string& body) {
  QPM_ASSIGN_OR_RETURN(model::Json json, model::ParseJson(body));
  if (!json.is_object()) return model::WrongKind(json, "an object");
  PeerReply reply;
  model::JsonReader read(json, "");
  read("code", reply.Code);
  read("msg", reply.Message);
  QPM_RETURN_IF_ERROR(read.Err());
  return reply;
}

Status NotifyPeer(const nacos::Instance& peer, const std::string& token, std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.url = "http://" + peer.Ip + ":" + std::to_string(peer.Port) + kUpdatePath;
  req.headers = {{"Accept", "application/json"}, {"AuthToken", token}};
  req.timeout = timeout;
  QPM_ASSIGN_OR_RETURN(httpclient::Response response, httpclient::Do(req));
  QPM_ASSIGN_OR_RETURN(PeerReply reply, DecodeReply(response.body));  // the status is not looked at
  if (reply.Code != 200) return UnavailableError(reply.Message);
  logger::Info("更新高可用实例告警配置Response:{{{} {}}}", reply.Code, reply.Message);
  return Status::Ok();
}

}  // namespace

PeerNotice::PeerNotice(std::shared_ptr<nacos::Naming> naming, PeerNoticeSettings settings)
    : naming_(std::move(naming)), settings_(std::move(settings)) {}

Status PeerNotice::NotifyPeers(const std::string& token) const {
  if (!naming_) return UnavailableError("nacos client is not initialized");
  QPM_ASSIGN_OR_RETURN(std::vector<nacos::Instance> instances, naming_->SelectInstances(settings_.service_name, true));
  for (const nacos::Instance& instance : instances) {
    if (instance.Ip + ":" + std::to_string(instance.Port) == settings_.own_address) continue;
    QPM_RETURN_IF_ERROR(NotifyPeer(instance, token, settings_.timeout));
  }
  return Status::Ok();
}

}  // namespace qpm::service
