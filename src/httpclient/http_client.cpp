#include "httpclient/http_client.h"

#include "utils/blocking.h"

#include "utils/text.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace qpm::httpclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body, up to the request's cap.
struct BodySink {
  std::string* body;
  size_t cap;
  bool over = false;
};

// Returning less than was handed in makes libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  size_t n = size * count;
  if (n > sink->cap - sink->body->size()) {
    sink->over = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// A header that holds CR or LF would write further header lines, NUL would cut it short.
bool HasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The error texts name the method and the URL without its query, which may carry credentials
// (an access token).
std::string Where(const Request& request) {
  return request.method + " " + request.url.substr(0, request.url.find('?'));
}

Status CheckHeaders(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (HasLineBreakOrNul(name)) return InvalidInputError(Where(request) + ": a header name holds CR, LF or NUL");
    if (HasLineBreakOrNul(value)) {
      return InvalidInputError(Where(request) + ": header \"" + name + "\": the value holds CR, LF or NUL");
    }
  }
  return Status::Ok();
}

size_t OnHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  size_t colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after a redirect or 100)
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t\r\n");
    headers->emplace_back(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b, e - b + 1));
  }
  return size * count;
}

}  // namespace

std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (utils::EqualFold(k, name)) return v;
  }
  return "";
}

Result<Response> Do(const Request& request) {
  utils::BlockingScope blocking;
  QPM_RETURN_IF_ERROR(CheckHeaders(request));
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return InternalError("http client: cannot create a handle");
  Response response;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  BodySink body{&response.body, request.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A reply that announces a longer body fails before any of it is read (a HEAD reply has none).
  if (request.method != "HEAD") {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (body.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return UnavailableError(Where(request) + ": the reply body is larger than " +
                            std::to_string(request.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    return UnavailableError(Where(request) + ": " + why);
  }
  return response;
}

std::string Escape(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

}  // namespace qpm::httpclient
