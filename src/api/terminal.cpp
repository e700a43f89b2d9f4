// Terminal route: the browser opens a WebSocket that the service relays to an interactive SSH
// shell on a managed host. The "msg" query value carries the login, password included: it is
// handed to the terminal and never logged (the request log masks it).
#include <fmt/format.h>

#include "api/request.h"
#include "api/routes.h"
#include "http/websocket.h"
#include "logger/logger.h"
#include "service/terminal/terminal.h"
#include "base/text.h"

namespace qpm::api {
namespace {

void WebTerminal(const std::shared_ptr<terminal::Terminals>& terminals, http::Context& c) {
  const char* refusal = nullptr;
  int status = 403;
  std::string token = c.GetHeader(kTokenHeader);
  if (!c.IsWebSocketRequest()) {
    refusal = "websocket: the client is not using the websocket protocol";
    status = 400;
  } else if (!terminal::OriginAllowed(terminals->Settings().origins, c.GetHeader("Origin"), c.GetHeader("Host"))) {
    refusal = "websocket: request origin not allowed";
  } else if (token.empty() && terminals->Settings().require_token) {
    refusal = "websocket: the request carries no authToken";
    status = 401;
  }
  if (refusal) {
    logger::Error("获取websocket连接失败:{}", refusal);
    c.Data(status, "text/plain; charset=utf-8", refusal);
    return;
  }
  http::WebSocketOptions options;
  options.read_buffer_size = 4096;
  options.write_buffer_size = 4096;
  options.max_message_size = terminals->Settings().max_input_bytes;
  options.idle_timeout = terminals->Settings().ping_timeout;
  options.on_refused = [](const std::string& reason) { logger::Error("获取websocket连接失败:websocket: {}", reason); };
  c.AcceptWebSocket(options, [terminals, msg = c.Query("msg"), token = std::move(token)](
                                 std::shared_ptr<http::WebSocket> ws) mutable {
    terminals->Open(std::move(ws), std::move(msg), std::move(token));
  });
}

}  // namespace

void AddTerminalRoutes(http::Router::Group& api, std::shared_ptr<terminal::Terminals> terminals) {
  api.GET("/webterminal", [terminals](http::Context& c) { WebTerminal(terminals, c); });
}

}  // namespace qpm::api
