#include "httpclient/http_client.h"

#include "base/blocking.h"

#include "base/text.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>

namespace qpm::httpclient {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The reply body, up to the request's cap; past it, the rest is dropped or the transfer ends.
struct BodySink {
  std::string* body;
  size_t cap;
  bool drop_excess;
  bool over = false;
};

// Returning less than was handed in makes libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  size_t n = size * count;
  const size_t room = sink->cap - sink->body->size();
  if (n > room) {
    sink->over = true;
    if (!sink->drop_excess) return 0;
    sink->body->append(data, room);
    return n;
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
std::string UrlWithoutQuery(const Request& request) { return request.url.substr(0, request.url.find('?')); }

std::string Where(const Request& request) { return request.method + " " + UrlWithoutQuery(request); }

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

struct AddressCheck {
  const std::function<bool(const std::string&)>* allow;
  std::string* refused;
};

// The text of a resolved address, or empty for a family that is neither IPv4 nor IPv6.
std::string AddressText(const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr, text, sizeof text);
  } else if (address.family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// libcurl asks for a socket for each address the name resolved to, before it connects: a refused
// address gets none, so nothing (not even a TCP handshake) reaches it, and the answer is the same
// whether anything listens there or not. libcurl then tries the next address, if any.
curl_socket_t OpenAllowedSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* check = static_cast<AddressCheck*>(data);
  const std::string text = AddressText(*address);
  if (text.empty() || !(*check->allow)(text)) {
    *check->refused = text.empty() ? "of an unknown family" : text;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

}  // namespace

void RefuseAddresses(void* curl, const std::function<bool(const std::string&)>* allow, std::string* refused) {
  // Owned by the thread for the call's duration: one call at a time per thread.
  thread_local AddressCheck check;
  check = AddressCheck{allow, refused};
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_OPENSOCKETFUNCTION, OpenAllowedSocket);
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_OPENSOCKETDATA, &check);
}

std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualsIgnoringCase(k, name)) return v;
  }
  return "";
}

namespace {

// The handle a thread keeps for its keep-alive calls: its connections stay open between them.
struct KeptHandle {
  CURL* curl = nullptr;
  ~KeptHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

CURL* ThreadHandle() {
  thread_local KeptHandle kept;
  if (!kept.curl) kept.curl = curl_easy_init();
  return kept.curl;
}

// A handle set up for the request: no proxy, no reuse unless asked, the deadline, the headers and
// the body.
class Transfer {
 public:
  explicit Transfer(const Request& request)
      : curl_(request.keep_alive ? ThreadHandle() : curl_easy_init()), kept_(request.keep_alive) {
    if (!curl_) return;
    for (const auto& [k, v] : request.headers) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (!kept_) curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (request.method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  }
  ~Transfer() {
    // A kept handle forgets every option (they point into this call) and keeps its connections.
    if (curl_ && kept_) curl_easy_reset(curl_);
    curl_slist_free_all(headers_);
    if (curl_ && !kept_) curl_easy_cleanup(curl_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return curl_; }
  CURLcode Perform() { return curl_easy_perform(curl_); }
  long ResponseCode() const {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  std::string Why(CURLcode rc) const { return error_[0] ? error_ : curl_easy_strerror(rc); }

 private:
  CURL* curl_;
  bool kept_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {0};
};

}  // namespace

Result<Response> Do(const Request& request) {
  base::BlockingScope blocking;
  QPM_RETURN_IF_ERROR(CheckHeaders(request));
  GlobalInit();
  Transfer transfer(request);
  if (!transfer.handle()) return InternalError("http client: cannot create a handle");
  CURL* curl = transfer.handle();
  Response response;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  BodySink body{&response.body, request.max_body_bytes, request.drop_excess_body};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A reply that announces a longer body fails before any of it is read (a HEAD reply has none).
  if (request.method != "HEAD" && !request.drop_excess_body) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  std::string refused;
  if (request.allow_address) RefuseAddresses(curl, &request.allow_address, &refused);

  CURLcode rc = transfer.Perform();
  // Refused addresses were never connected to; when one of the others took the call, it stands.
  if (!refused.empty() && rc != CURLE_OK) {
    return PermissionDeniedError("the address " + refused + " of " + UrlWithoutQuery(request) + " is not allowed");
  }
  response.status = transfer.ResponseCode();
  response.body_cut = body.over;
  if (!request.drop_excess_body && (body.over || rc == CURLE_FILESIZE_EXCEEDED)) {
    return UnavailableError(Where(request) + ": the reply body is larger than " +
                            std::to_string(request.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) return UnavailableError(Where(request) + ": " + transfer.Why(rc));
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
