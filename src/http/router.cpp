/*
 * Finds a handler by exact path and method and runs it behind the installed middlewares. Serve
 * builds one chain per request, the middlewares followed by a single final target, hands it to the
 * Context and starts it with Next(). The chain holds raw pointers to handlers the router owns, and
 * the tables have no lock, so the router must outlive its requests and be filled before it serves
 * concurrently.
 */
#include "http/router.h"

namespace qpm::http {
namespace {

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Router::Router()
    : not_found_(std::make_shared<const Handler>([](Context& c) {
        if (!c.Written()) c.Data(404, "text/plain", "404 page not found");
      })) {}

void Router::Use(Handler middleware) { middlewares_.push_back(std::make_shared<const Handler>(std::move(middleware))); }

void Router::Handle(const std::string& method, const std::string& path, Handler handler) {
  routes_[path][method] = std::make_shared<const Handler>(std::move(handler));
}

bool Router::Redirect(Context& c) const {
  const std::string& path = c.Req().path;
  // "/jobs/" tries "/jobs" and "/jobs" tries "/jobs/"; the size check keeps "/" from becoming an
  // empty path.
  std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  auto it = routes_.find(other);
  if (it == routes_.end() || !it->second.count(c.Req().method)) return false;

  // The query is not echoed: it may carry a login (the terminal's "msg").
  const std::string& location = other;
  bool get = c.Req().method == "GET";
  c.SetHeader("Location", location);
  if (get) {
    c.Data(301, "text/html; charset=utf-8", "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  } else {
    // 307 makes the client repeat the same method and body, where a 301 may turn a POST into a
    // GET.
    c.WriteStatusNow(307);
  }
  return true;
}

void Router::Serve(Context& c) const {
  std::vector<const Handler*> chain;
  chain.reserve(middlewares_.size() + 1);
  for (const auto& m : middlewares_) chain.push_back(m.get());

  const Handler* target = nullptr;
  if (auto it = routes_.find(c.Req().path); it != routes_.end()) {
    if (auto m = it->second.find(c.Req().method); m != it->second.end()) {
      target = m->second.get();
      c.SetRoute(&it->first);
    }
  }
  if (!target) {
    if (Redirect(c)) return;
    target = not_found_.get();
  }
  chain.push_back(target);
  c.SetChain(std::move(chain));
  c.Next();
}

}  // namespace qpm::http
