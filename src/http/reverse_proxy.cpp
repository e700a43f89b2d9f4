/*
 * Relay checks the address, builds the upstream request from the caller's and hands both to an
 * UpstreamRelay, which answers after Relay has returned. The relay then goes through resolve,
 * connect, send, read head and a loop that alternates one upstream read with one client write.
 * Each step starts the next from its completion, so one transfer step is pending at a time beside
 * the deadline timer. Every path ends in Finish or Fail, which both call Stop first. Pending
 * callbacks hold a shared pointer to the relay, and that is what keeps it alive.
 */
#include "http/reverse_proxy.h"

#include <algorithm>
#include <cctype>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio.hpp>

#include "base/host_port.h"
#include "base/text.h"
#include "http/beast_names.h"
#include "logger/logger.h"

namespace qpm::http {
namespace {

// Headers that belong to one connection, not to the message.
bool IsHopByHop(const std::string& name, const std::vector<std::string>& listed_in_connection) {
  // Matched without regard to case. The names listed in Connection are checked as well, because a
  // sender can declare further headers to be for this connection only.
  static const char* kHopByHop[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                    "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                    "Upgrade"};
  for (const char* h : kHopByHop) {
    if (base::EqualsIgnoringCase(name, h)) return true;
  }
  for (const auto& listed : listed_in_connection) {
    if (base::EqualsIgnoringCase(name, listed)) return true;
  }
  return false;
}

// The header names a Connection header lists.
std::vector<std::string> ConnectionTokens(const Headers& headers) {
  // Gathers tokens over repeated Connection headers and drops empty ones: "close, , X-A" gives
  // "close" and "X-A".
  std::vector<std::string> tokens;
  for (const auto& [name, value] : headers) {
    if (!base::EqualsIgnoringCase(name, "Connection")) continue;
    for (const std::string& part : base::SplitKeepingEmpty(value, ',')) {
      std::string token = base::Trim(part);
      if (!token.empty()) tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

// "host:port" with a numeric port: the monitoring server's address from the settings.
Status CheckBase(const std::string& address) {
  // The last colon separates the port. The address later goes into the Host header and the log, so
  // control characters and the characters that delimit other parts of a URL are refused:
  // "host:8080" passes, "host" and "host:80/x" do not.
  size_t colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos) return InvalidInputError("missing port in address " + address);
  for (char ch : address) {
    if (std::iscntrl(static_cast<unsigned char>(ch)) || ch == ' ' || ch == '/' || ch == '?' || ch == '#' || ch == '@') {
      return InvalidInputError("invalid character in host of address " + address);
    }
  }
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return InvalidInputError("invalid port in " + address);
  }
  return Status::Ok();
}

// One relayed request, from the upstream's address to the client's last byte. Everything runs
// on its strand; a timer bounds the whole transfer.
class UpstreamRelay : public std::enable_shared_from_this<UpstreamRelay> {
 public:
  UpstreamRelay(std::string host, std::string port, bhttp::request<bhttp::string_body> request,
                std::chrono::milliseconds timeout, std::string where, const char* log_prefix)
      : host_(std::move(host)),
        port_(std::move(port)),
        request_(std::move(request)),
        timeout_(timeout),
        where_(std::move(where)),
        log_prefix_(log_prefix) {}

  // The socket, resolver and timer need the strand, and the strand needs the answer's I/O context,
  // so they are created here and not in the constructor. Call this once, on a relay owned by a
  // shared_ptr.
  void Start(std::shared_ptr<LaterAnswer> answer) {
    answer_ = std::move(answer);
    strand_.emplace(asio::make_strand(answer_->IoContext()));
    socket_.emplace(*strand_);
    resolver_.emplace(*strand_);
    deadline_.emplace(*strand_);
    asio::dispatch(*strand_, [self = shared_from_this()] { self->Resolve(); });
  }

 private:
  static constexpr size_t kPiece = 64 << 10;

  void Resolve() {
    // Set once and never extended, so name lookup, connecting and the time spent waiting for a
    // slow client all count against it.
    deadline_->expires_after(timeout_);
    deadline_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the transfer ended in time
      // Set before the cancel and close below, whose aborted operations end in Fail: the flag lets
      // it report the timeout and not a plain cancellation.
      self->timed_out_ = true;
      self->resolver_->cancel();
      beast::error_code ignored;
      self->socket_->close(ignored);
    });
    resolver_->async_resolve(host_, port_, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return self->Fail(ec);
      self->Connect(found);
    });
  }

  void Connect(const tcp::resolver::results_type& found) {
    // Tries the resolved addresses in turn and fails only when none accepts.
    asio::async_connect(*socket_, found, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->Fail(ec);
      bhttp::async_write(*self->socket_, self->request_, [self](beast::error_code written, std::size_t) {
        if (written) return self->Fail(written);
        self->ReadHead();
      });
    });
  }

  void ReadHead() {
    // The body streams through, never held. (No limit at all would be boost::none, which Boost
    // 1.74 compares wrongly against a Content-Length: every announced length would exceed it.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A response head over 64 KiB fails the read and is answered 502.
    parser_.header_limit(64 << 10);
    // A HEAD response may announce a Content-Length but carries no body; without this the parser
    // would wait for bytes that never come.
    if (request_.method() == bhttp::verb::head) parser_.skip(true);
    bhttp::async_read_header(*socket_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail(ec);
      self->SendHead();
    });
  }

  void SendHead() {
    const auto& message = parser_.get();
    Headers upstream;
    for (const auto& field : message) upstream.emplace_back(std::string(field.name_string()), std::string(field.value()));
    Response head;
    head.status = static_cast<int>(message.result_int());
    // Collected before the loop, which moves the names and values out of upstream. Repeated
    // headers stay separate entries.
    const std::vector<std::string> dropped = ConnectionTokens(upstream);
    for (auto& [name, value] : upstream) {
      if (!IsHopByHop(name, dropped)) head.headers.emplace_back(std::move(name), std::move(value));
    }
    // Set before Begin: from here on Fail can no longer send a 502 and has to cut the answer.
    head_sent_ = true;
    answer_->Begin(std::move(head), OnStrand(&UpstreamRelay::Written));
  }

  // Read the next piece once the client took the one before: a slow client slows the upstream.
  void Written(Status written) {
    if (!written.ok()) return Fail(written.message());
    // Also true right after the head when the response has no body, so the read is skipped.
    if (parser_.is_done()) return Finish();
    // The parser writes into this buffer and lowers size as it fills, so both fields must be set
    // again before each read.
    parser_.get().body().data = piece_;
    parser_.get().body().size = kPiece;
    bhttp::async_read_some(*socket_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // This code means that the piece is full, not that the transfer failed.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->Fail(ec);
      // What remains in size is unused space: with 15536 left, 65536 - 15536 = 50000 bytes
      // arrived.
      size_t got = kPiece - self->parser_.get().body().size;
      // A read may consume only framing, such as the end of a chunked body. There is nothing to
      // send then, so go straight to the check for the end or the next read.
      if (got == 0) return self->Written(Status::Ok());
      self->answer_->Write(std::string(self->piece_, got), self->OnStrand(&UpstreamRelay::Written));
    });
  }

  // The session calls back from its own completions: come back to the strand first.
  std::function<void(Status)> OnStrand(void (UpstreamRelay::*step)(Status)) {
    // The returned function owns the relay, so it survives while the client's write is pending.
    return [self = shared_from_this(), step](Status s) {
      asio::dispatch(*self->strand_, [self, step, s = std::move(s)]() mutable { (self.get()->*step)(std::move(s)); });
    };
  }

  void Finish() {
    Stop();
    answer_->End();
  }

  void Fail(beast::error_code ec) {
    Fail(timed_out_ ? "timed out after " + std::to_string(timeout_.count()) + " ms" : ec.message());
  }
  // Closes the upstream side before answering; the answer then depends on whether the head has
  // gone out.
  void Fail(const std::string& why) {
    Stop();
    logger::Error("{}{}: {}", log_prefix_, where_, why);
    if (!head_sent_) return answer_->Send(Response{502, {}, "", nullptr});
    answer_->Cut();  // the status already went out: the cut must show
  }

  void Stop() {
    // Without the cancel, the waiting timer would keep the relay alive until the timeout ran out.
    deadline_->cancel();
    beast::error_code ignored;
    socket_->close(ignored);
  }

  const std::string host_;
  const std::string port_;
  // A member because the asynchronous write refers to it until it completes.
  bhttp::request<bhttp::string_body> request_;
  const std::chrono::milliseconds timeout_;
  const std::string where_;  // the method and URL without its query, for the log
  // Stored as a bare pointer, so the text must outlive the transfer; a string literal does.
  const char* log_prefix_;
  std::shared_ptr<LaterAnswer> answer_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<tcp::socket> socket_;
  std::optional<tcp::resolver> resolver_;
  std::optional<asio::steady_timer> deadline_;
  // Bytes read past the head stay here for the body reads, so both must use this same buffer.
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  char piece_[kPiece];
  bool head_sent_ = false;
  bool timed_out_ = false;
};

}  // namespace

void Relay(const ReverseProxyTarget& settings, Context& c, const char* path, const char* log_prefix) {
  std::string host, port;
  Status address = CheckBase(settings.address);
  if (address.ok() && !base::SplitHostAndPort(settings.address, host, port)) address = InvalidInputError("missing port in address " + settings.address);
  if (!address.ok()) {
    logger::Error("{}{}", log_prefix, address.message());
    return c.WriteStatusNow(200);
  }
  const Request& in = c.Req();
  bhttp::request<bhttp::string_body> out;
  out.method_string(in.method);
  // The query is passed on undecoded: "/p" with "a=1" gives "/p?a=1", and an empty query adds no
  // "?".
  out.target(std::string(path) + (in.raw_query.empty() ? "" : "?" + in.raw_query));
  out.version(11);
  out.set(bhttp::field::host, settings.address);
  out.set(bhttp::field::connection, "close");  // one connection per request
  const std::vector<std::string> listed = ConnectionTokens(in.headers);
  std::string forwarded_for;
  for (const auto& [name, value] : in.headers) {
    // Host and Content-Length are set for the upstream request itself, so the caller's are dropped
    // even when the settings list them.
    if (IsHopByHop(name, listed) || base::EqualsIgnoringCase(name, "Host") || base::EqualsIgnoringCase(name, "Content-Length")) continue;
    if (base::EqualsIgnoringCase(name, "X-Forwarded-For")) {
      // Repeated headers are joined in order into one list, which gets the caller's address at its
      // end below.
      forwarded_for += (forwarded_for.empty() ? "" : ", ") + value;
      continue;
    }
    const bool forwarded = std::any_of(settings.forwarded_headers.begin(), settings.forwarded_headers.end(),
                                       [&name](const std::string& h) { return base::EqualsIgnoringCase(name, h); });
    // insert keeps repeated headers as separate lines, where set would leave only the last.
    if (forwarded) out.insert(name, value);
  }
  // With "a" received and "b" as the remote address, the upstream sees "a, b"; with none received,
  // just "b".
  out.set("X-Forwarded-For", forwarded_for.empty() ? in.remote_ip : forwarded_for + ", " + in.remote_ip);
  out.body() = in.body;
  // Must follow the body assignment, since it derives Content-Length from the body's size.
  out.prepare_payload();

  std::string where = in.method + " http://" + settings.address + path;
  auto relay = std::make_shared<UpstreamRelay>(std::move(host), std::move(port), std::move(out), settings.timeout,
                                               std::move(where), log_prefix);
  // By now the relay owns copies of all it needs from the request, so it does not touch the
  // context once this returns.
  c.AnswerLater([relay](std::shared_ptr<LaterAnswer> answer) { relay->Start(std::move(answer)); });
}

}  // namespace qpm::http
