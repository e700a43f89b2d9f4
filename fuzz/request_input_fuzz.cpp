// Any text as a request target (its query values, the page values) and as the user header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/request.h"
#include "http/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qpm::api::DecodeUserHeader(text);

  qpm::http::Request request;
  request.method = "GET";
  request.target = "/api?" + text;
  request.path = "/api";
  request.raw_query = text;
  request.headers = {{"X-Forwarded-For", text}, {"X-Real-IP", text}};
  request.remote_ip = "127.0.0.1";
  qpm::http::Context c(std::move(request));
  (void)qpm::api::ReadPage(c);
  (void)c.Query("ids");
  (void)c.GetQuery("msg");
  (void)c.ClientIP();
  return 0;
}
