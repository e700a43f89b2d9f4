/*
 * Carries a request through its handlers and collects the response in memory, with helpers that
 * decode query strings and header names. Handlers run in order through Next, which shares its
 * position index_ with Abort. The flag written_ ties the answering methods together: whichever
 * answers first fixes the status, and a later AnswerLater, AcceptWebSocket or WriteStatusNow does
 * nothing. Answers given later and WebSockets are passed to the Connection, which acts on them
 * after the chain.
 */
#include "http/context.h"

#include "base/address_ranges.h"
#include "base/text.h"

#include <cctype>

namespace qpm::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every proxy is trusted, so a forwarding header names the client as its leftmost address,
// provided every address in it is valid.
std::optional<std::string> FromForwardingHeader(const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::vector<std::string> items = base::SplitKeepingEmpty(value, ',');
  for (auto& item : items) {
    item = base::Trim(item);
    // One bad item rejects the whole header: an address followed by "unknown" yields nothing, and
    // ClientIP goes on to its next source.
    if (!base::IsIpAddress(item)) return std::nullopt;
  }
  return items.front();
}

}  // namespace

std::optional<std::string> Unescape(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%41" passes, being 4 * 16 + 1 = 65, the letter A, while "%4"
      // fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // One past the end stops the loop. "a=1&b" has length 5: the first round moves start to 4, the
    // second sets it to 6, and the pairs are a with "1" and b with an empty value.
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    // A part containing a semicolon is dropped whole, as is one with a bad escape below; the other
    // parts are kept.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Splits at the first equals sign, so "a=b=c" gives the key a and the value "b=c".
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(part.substr(eq + 1), true);
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    // A name with a blank or a non-ASCII byte is returned unchanged, its case included.
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);
  }
  std::string out = base::ToLowerAscii(name);
  bool upper = true;
  for (char& c : out) {
    if (upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Context::Context(Request request, Connection* connection)
    : request_(std::move(request)), connection_(connection) {}

// Stores pointers, so the handlers must outlive the chain's run. Resetting the index also clears
// an earlier Abort.
void Context::SetChain(std::vector<const Handler*> chain) {
  chain_ = std::move(chain);
  index_ = 0;
}

void Context::Next() {
  while (index_ < chain_.size()) {
    // The index moves on before the call, so a nested Next starts at the following handler. In a
    // chain of three, when the first calls Next, the other two run inside it, the index reaches 3
    // and the outer loop ends. A handler that does not call Next is still followed by the rest
    // unless it aborts.
    const Handler* h = chain_[index_++];
    (*h)(*this);
  }
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  // Parsed on first use and kept, so repeated lookups do not decode the query again.
  if (!query_) query_ = ParseQuery(request_.raw_query);
  for (const auto& [k, v] : *query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// An absent key and an empty value look alike here; GetQuery tells them apart.
std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::string Context::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : request_.headers) {
    if (base::EqualsIgnoringCase(k, name)) return v;
  }
  return "";
}

std::string Context::ClientIP() const {
  for (const char* header : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto ip = FromForwardingHeader(GetHeader(header))) return *ip;
  }
  return request_.remote_ip;
}

void Context::Data(int status, std::string_view content_type, std::string_view body) {
  if (!written_) {
    response_.status = status;
    written_ = true;
  }
  bool has_type = false;
  for (const auto& [k, v] : response_.headers) has_type = has_type || base::EqualsIgnoringCase(k, "Content-Type");
  // A type set earlier stays, whether it came from SetHeader or a previous Data call.
  if (!has_type && !content_type.empty()) response_.headers.emplace_back("Content-Type", std::string(content_type));
  // Shared bytes go out after body, so they are copied into it before more text is added;
  // otherwise the new text would come first.
  if (response_.shared_body) {
    response_.body += *response_.shared_body;
    response_.shared_body.reset();
  }
  response_.body.append(body);
}

void Context::Data(int status, std::string_view content_type, std::shared_ptr<const std::string> body) {
  // Bytes can stay shared just while they are the whole body. A null pointer adds no bytes but
  // still fixes the status.
  if (!response_.body.empty() || response_.shared_body || !body) {
    return Data(status, content_type, body ? std::string_view(*body) : std::string_view());
  }
  // Sets status and type first: this call would copy the shared bytes if they were already
  // attached.
  Data(status, content_type, std::string_view());
  response_.shared_body = std::move(body);
}

void Context::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : response_.headers) {
    if (base::EqualsIgnoringCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  response_.headers.emplace_back(std::move(name), std::move(value));
}

void Context::AddHeader(std::string name, std::string value) {
  response_.headers.emplace_back(std::move(name), std::move(value));
}

void Context::AnswerLater(LaterAnswerHandler start) {
  if (written_) return;
  if (!connection_) {
    Data(500, "text/plain; charset=utf-8", "this connection cannot answer later");
    return;
  }
  // Marks the response as written, so that handlers still to run cannot change its status.
  written_ = true;
  answered_later_ = true;
  connection_->AnswerLater(std::move(start));
}

bool Context::IsWebSocketRequest() const {
  return request_.method == "GET" && base::EqualsIgnoringCase(base::Trim(GetHeader("Upgrade")), "websocket");
}

void Context::AcceptWebSocket(WebSocketOptions options, WebSocketOpenHandler on_open) {
  if (written_) return;
  if (!connection_ || !IsWebSocketRequest()) {
    Data(400, "text/plain; charset=utf-8", "not a websocket handshake");
    return;
  }
  // Set here, before the handshake has run, so middlewares see 101 as the status once Next
  // returns.
  response_.status = 101;
  written_ = true;
  connection_->Upgrade(std::move(options), std::move(on_open));
}

void Context::WriteStatusNow(int status) {
  if (written_) return;
  response_.status = status;
  written_ = true;
}

void Context::AbortWithError(int status, qpm::Status err) {
  // Keeps a status that was already written; the chain is still aborted and the error recorded.
  // Handlers already inside Next run to their end.
  WriteStatusNow(status);
  Abort();
  AttachError(std::move(err));
}

}  // namespace qpm::http
