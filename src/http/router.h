// Exact-path routes behind a middleware chain. Unknown paths and method mismatches get
// "404 page not found" through the middlewares; a path that differs from a route only by a
// trailing slash is redirected to it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"

namespace qpm::http {

class Router {
 public:
  class Group {
   public:
    Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    void GET(const std::string& path, Handler h) { router_.Handle("GET", prefix_ + path, std::move(h)); }
    void POST(const std::string& path, Handler h) { router_.Handle("POST", prefix_ + path, std::move(h)); }

   private:
    Router& router_;
    std::string prefix_;
  };

  Router();

  // Middlewares run in the order installed, around every routed request and every 404.
  void Use(Handler middleware);
  Group MakeGroup(std::string prefix) { return Group(*this, std::move(prefix)); }
  void Handle(const std::string& method, const std::string& path, Handler handler);

  void Serve(Context& c) const;

 private:
  bool Redirect(Context& c) const;

  std::vector<std::shared_ptr<const Handler>> middlewares_;
  std::map<std::string, std::map<std::string, std::shared_ptr<const Handler>>> routes_;  // path -> method
  std::shared_ptr<const Handler> not_found_;
};

}  // namespace qpm::http
