/*
 * Registers this service with Nacos and finds running instances of others, all through one shared
 * Transport. Register and Deregister both go through SendInstanceCall, which takes the address
 * from the first node and stops before any network traffic when that address is unusable. Lookups
 * build on each other: HealthyAddress formats the pick of SelectOneHealthyInstance, which draws
 * from SelectInstances, whose reply body goes to DecodeInstanceList. Names gain a group prefix on
 * the way out and lose it on the way in.
 */
#include "nacos/naming.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "base/host_port.h"
#include "base/text.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::nacos {
namespace {

// "orders" becomes "DEFAULT_GROUP@@orders"; a name that already holds "@@" is returned unchanged,
// so the prefix is not added twice.
std::string GroupedName(const std::string& service) {
  return service.find("@@") == std::string::npos ? std::string(kDefaultGroup) + "@@" + service : service;
}

// Cuts after the first "@@": "DEFAULT_GROUP@@orders" gives "orders", and a name without the mark
// comes back whole.
std::string PlainName(const std::string& service) {
  size_t at = service.find("@@");
  return at == std::string::npos ? service : service.substr(at + 2);
}

// A missing field takes the default given here, so an entry without "enabled" counts as disabled.
// A field of the wrong JSON type makes value() throw, as does an entry that is not an object;
// DecodeInstanceList catches that.
Instance ReadInstance(const nlohmann::json& h) {
  Instance i;
  i.instance_id = h.value("instanceId", "");
  i.ip = h.value("ip", "");
  i.port = h.value("port", uint64_t{0});
  i.weight = h.value("weight", 0.0);
  i.healthy = h.value("healthy", false);
  i.enable = h.value("enabled", false);
  i.ephemeral = h.value("ephemeral", false);
  i.cluster_name = h.value("clusterName", "");
  i.service_name = PlainName(h.value("serviceName", ""));
  if (auto m = h.find("metadata"); m != h.end() && m->is_object()) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      // Metadata values are kept as text: a string without its JSON quotes, anything else as its
      // JSON form, so the number 3 becomes "3".
      i.metadata[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    }
  }
  return i;
}

// The first node's ip and port, or the errors a registration reports before sending anything.
Status NodeAddress(const Service& s, std::string& ip, uint64_t& port) {
  if (s.nodes.empty()) return InvalidInputError("you must deregister at least one node");
  std::string port_text;
  if (!base::SplitHostAndPort(s.nodes[0].address, ip, port_text)) {
    return InvalidInputError("address " + s.nodes[0].address + ": missing port in address");
  }
  Result<int64_t> p = base::ParseInt64(port_text);
  // The sign is tested before the cast below, since -1 cast to uint64_t would turn into a huge
  // port number.
  if (!p.ok() || *p < 0) {
    return InvalidInputError("address " + s.nodes[0].address + ": invalid port \"" + port_text + "\"");
  }
  port = static_cast<uint64_t>(*p);
  return Status::Ok();
}

using Params = std::vector<std::pair<std::string, std::string>>;

// A call about the persistent instance at the first node of `service`, named by its service,
// group, address and kind, then `more`. Fails as NodeAddress does before sending, or with
// "nacos <what> failed: status <n>: <body>".
Status SendInstanceCall(Transport& transport, const char* method, const char* what, const Service& service,
                        Params more) {
  std::string ip;
  uint64_t port = 0;
  QPM_RETURN_IF_ERROR(NodeAddress(service, ip, port));
  Params params = {{"serviceName", GroupedName(service.name)},
                   {"groupName", kDefaultGroup},
                   {"ip", ip},
                   {"port", std::to_string(port)},
                   {"ephemeral", "false"}};
  params.insert(params.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  QPM_ASSIGN_OR_RETURN(auto r, transport.Send({method, "/v1/ns/instance", std::move(params), {}, {}}));
  // Transport hands back every HTTP answer as a success, so the status has to be tested here. Only
  // 200 will do; even another 2xx becomes an error.
  if (r.status != 200) return ReplyError(what, r);
  return Status::Ok();
}

}  // namespace

Naming::Naming(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

Result<std::vector<Instance>> Naming::SelectInstances(const std::string& service, bool healthy_only) {
  QPM_ASSIGN_OR_RETURN(auto r, transport_->Send({"GET",
                                     "/v1/ns/instance/list",
                                     {{"serviceName", GroupedName(service)},
                                      {"groupName", kDefaultGroup},
                                      {"healthyOnly", healthy_only ? "true" : "false"},
                                      {"udpPort", "0"}},
                                     {},
                                     {}}));
  if (r.status != 200) return ReplyError("instance list", r);
  // The filter is passed on although the query already carries healthyOnly, so the result keeps to
  // it whatever the server returned.
  return DecodeInstanceList(r.body, healthy_only);
}

Result<std::vector<Instance>> DecodeInstanceList(const std::string& text, bool healthy_only) {
  Result<nlohmann::json> body = model::ParseJsonText(text);
  if (!body.ok()) return UnavailableError("nacos instance list: " + body.status().message());
  std::vector<Instance> out;
  try {
    // A reply without "hosts" gives an empty list, not an error. One malformed entry throws and
    // fails the whole list, including the entries already read.
    for (const auto& h : body->value("hosts", nlohmann::json::array())) {
      Instance i = ReadInstance(h);
      if (!i.enable) continue;
      if (healthy_only && !i.healthy) continue;
      out.push_back(std::move(i));
    }
  } catch (const std::exception& e) {
    return UnavailableError(std::string("nacos instance list: ") + e.what());
  }
  return out;
}

Result<Instance> Naming::SelectOneHealthyInstance(const std::string& service) {
  QPM_ASSIGN_OR_RETURN(auto all, SelectInstances(service, true));
  std::vector<const Instance*> usable;
  std::vector<double> cumulative;
  double sum = 0;
  for (const auto& i : all) {
    // A weight of zero or less takes an instance out of the draw. It would also break the rising
    // order of the running sums that the binary search below needs.
    if (!i.healthy || i.weight <= 0) continue;
    sum += i.weight;
    // These pointers refer into `all`, which must stay unchanged until the chosen instance is
    // copied out by the return.
    usable.push_back(&i);
    cumulative.push_back(sum);
  }
  if (usable.empty()) return UnavailableError("healthy instance list is empty!");
  // One generator for each thread, seeded on first use, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double pick = std::uniform_real_distribution<double>(0, sum)(rng);
  // Finds the first running sum above the pick. Weights 1 and 3 give sums 1 and 4: a pick of 0.5
  // selects index 0 and 2.5 selects index 1, so the second wins three times in four.
  size_t at = static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
  // Rounding can make the distribution return `sum` itself; the search then ends past the last
  // element, and the min brings it back to the last instance.
  return *usable[std::min(at, usable.size() - 1)];
}

Status Naming::Register(const Service& service, const RegisterOptions&) {
  // Without a node the call fails before sending.
  Metadata metadata = service.nodes.empty() ? Metadata{} : service.nodes[0].metadata;
  // Set after the copy, so the service's version replaces a "version" entry in the node's own
  // metadata.
  metadata["version"] = service.version;
  // The metadata travels as JSON text inside one form parameter. With the replace handler, invalid
  // UTF-8 becomes the replacement character; the default handler would throw out of this method.
  return SendInstanceCall(*transport_, "POST", "register", service,
                          {{"weight", "1.0"},
                           {"enable", "true"},
                           {"enabled", "true"},
                           {"healthy", "true"},
                           {"metadata", nlohmann::json(metadata).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace)}});
}

Status Naming::Deregister(const Service& service) {
  return SendInstanceCall(*transport_, "DELETE", "deregister", service, {});
}

Result<std::string> Naming::HealthyAddress(const std::string& service) {
  QPM_ASSIGN_OR_RETURN(auto i, SelectOneHealthyInstance(service));
  return i.ip + ":" + std::to_string(i.port);
}

}  // namespace qpm::nacos
