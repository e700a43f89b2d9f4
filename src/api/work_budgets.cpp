/*
 * Maps exact request paths to work budgets once, then makes each matching request take a ticket
 * before the rest of the chain runs. Other paths pass straight through, and a failed Enter ends
 * the request with 503. The ticket lives until the middleware returns or, for a later answer,
 * until that answer has finished.
 */
#include "api/work_budgets.h"

#include <string>
#include <unordered_map>

#include "api/router.h"
#include "http/envelope.h"

namespace qpm::api {
namespace {

// A place kept past its handler; the budget outlives its ticket.
struct Held {
  Held(std::shared_ptr<base::WorkBudget> b, base::WorkBudget::Ticket t) : budget(std::move(b)), ticket(std::move(t)) {}
  std::shared_ptr<base::WorkBudget> budget;
  // Must stay declared after the budget: members are destroyed in reverse order, so the ticket
  // goes first.
  base::WorkBudget::Ticket ticket;
};

}  // namespace

http::Handler HoldWorkBudget(WorkBudgets budgets) {
  std::unordered_map<std::string, std::shared_ptr<base::WorkBudget>> by_path;
  auto add = [&by_path](const std::shared_ptr<base::WorkBudget>& budget, std::initializer_list<const char*> paths) {
    // A kind without a budget adds no paths, so its routes run unlimited.
    if (!budget) return;
    for (const char* path : paths) by_path[std::string(kApiPrefix) + path] = budget;
  };
  add(budgets.metric_queries, {"/monitor/query", "/monitor/query_range"});
  add(budgets.rule_changes, {"/alert/add", "/alert/update", "/alert/delete"});
  add(budgets.agent_operations,
      {"/agent/register", "/agent/update", "/agent/testRemove", "/agent/remove", "/hosts/scriptResult", "/removeAgents"});
  add(budgets.notification_tests, {"/notify/channel/test"});
  return [by_path = std::move(by_path)](http::Context& c) {
    auto found = by_path.find(c.Req().path);
    if (found == by_path.end()) return c.Next();
    Result<base::WorkBudget::Ticket> ticket = found->second->Enter();
    if (!ticket.ok()) {
      c.Abort();
      return http::WriteJson(c, 503, {{"code", 503}, {"data", nullptr}, {"msg", ticket.status().message()}});
    }
    c.Next();
    // An answer given later (a relay) holds the place until it has gone out.
    if (c.AnsweredLater()) {
      // Moving the ticket out keeps it past this scope; the shared pointer lets copies of the
      // callback hold the same one.
      c.OnAnswerFinished([held = std::make_shared<Held>(found->second, std::move(ticket).value())](int) {});
    }
  };
}

}  // namespace qpm::api
