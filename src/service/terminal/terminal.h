// The web terminal bridge: one accepted WebSocket relayed to an interactive SSH shell.
//
// Threads: every open terminal runs on one thread of its own, which dials, logs in and then
// relays, waiting in poll() on the SSH socket and on a wake-up descriptor that the WebSocket's
// callbacks (on the HTTP I/O threads, which never block here) signal. An idle terminal costs a
// sleeping thread and no CPU; the number of terminals open at once is capped, and a terminal
// beyond the cap is refused with a text message. A thread per terminal keeps every libssh call
// of a connection on one thread (libssh sessions are not thread-safe) and lets a slow host, or a
// browser that reads slowly, hold back only its own terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>

#include "service/hosts/host_views.h"
#include "service/terminal/origin_policy.h"
#include "service/terminal/ssh_client.h"

namespace qpm::http {
class WebSocket;
}

namespace qpm::terminal {

// The section terminal of config.yaml (own_names is the machine's, not a setting).
struct TerminalSettings {
  std::string known_hosts_path = "./data/known_hosts";  // where host keys are recorded
  size_t max_terminals = 1000;   // open at once; more are refused
  // The largest message a browser may send (a paste arrives as one message, base64 adds a
  // third; a larger one is answered and dropped), and the input received and not yet taken by
  // the terminal beyond which a browser that outruns its host ends the terminal.
  size_t max_input_bytes = size_t{8} << 20;
  // A browser that answers nothing, not even the ping sent after half of this, is gone.
  std::chrono::seconds ping_timeout{60};
  // No input and no output for this long ends the terminal; zero never does.
  std::chrono::milliseconds idle_timeout{0};
  // An upgrade without a token is refused; otherwise it is let through and the login's address
  // is not checked (a gateway that does not pass the token on).
  bool require_token = false;
  OriginPolicy origins;  // which pages may open a terminal
  SshSettings ssh;

  template <typename V>
  void Visit(V& v) {
    v.Text("known_hosts", known_hosts_path);  // OpenSSH's known_hosts form
    v.Count("max_open", max_terminals);
    v.Count("max_input", max_input_bytes, 4096);
    v.Duration("connect_timeout", ssh.connect_timeout);
    v.Duration("login_timeout", ssh.login_timeout);
    v.Duration("ping_timeout", ping_timeout, std::chrono::seconds(2));
    v.DurationOrOff("idle_timeout", idle_timeout);
    v.Switch("require_token", require_token);
    // Separated by commas; none: an origin must name the request's Host, as a literal address or
    // a name of this machine.
    v.Parsed("allowed_origins", origins.allowed, ParseAllowedOrigins, "the same-host rule");
  }
};

// The pseudo-terminal every shell starts with.
inline constexpr int kInitialColumns = 30;
inline constexpr int kInitialRows = 150;
// A window change beyond this on either side (or below 1) is ignored.
inline constexpr int64_t kMaxWindowSide = 10000;

// All terminals of the service. Shared by the route and the terminal threads.
class Terminals : public std::enable_shared_from_this<Terminals> {
 public:
  // `views` says which addresses a caller's token may reach.
  Terminals(TerminalSettings settings, std::shared_ptr<const service::HostViews> views);

  const TerminalSettings& Settings() const { return settings_; }

  // Runs one terminal for an accepted WebSocket, the "msg" query value (the login, never logged)
  // and the caller's token. With a token, the login's address must be one of the caller's hosts
  // ("无权连接该主机: <address>" otherwise); without one it is not checked. Returns at once; the
  // terminal runs on its own thread until either side ends. Call it from the WebSocket's open
  // handler: it starts the WebSocket's reading.
  void Open(std::shared_ptr<http::WebSocket> ws, std::string msg, std::string token);
  // Terminals open now.
  size_t Count() const { return open_.load(); }

 private:
  TerminalSettings settings_;
  std::shared_ptr<const service::HostViews> views_;
  KnownHostsStore known_hosts_;
  std::atomic<size_t> open_{0};
};

}  // namespace qpm::terminal
