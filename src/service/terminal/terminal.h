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
#include <cstddef>
#include <memory>
#include <string>

#include "service/terminal/ssh_client.h"

namespace qpm::http {
class WebSocket;
}

namespace qpm::terminal {

struct TerminalSettings {
  std::string known_hosts_path;  // where host keys are recorded
  size_t max_terminals = 1000;   // open at once; more are refused
  // Input received and not yet written to the shell, per terminal; also the largest message a
  // browser may send (a paste arrives as one message, base64 adds a third).
  size_t max_input_bytes = size_t{4} << 20;
  SshSettings ssh;
};

// The pseudo-terminal every shell starts with.
inline constexpr int kInitialColumns = 30;
inline constexpr int kInitialRows = 150;

// All terminals of the service. Shared by the route and the terminal threads.
class Terminals : public std::enable_shared_from_this<Terminals> {
 public:
  explicit Terminals(TerminalSettings settings);

  const TerminalSettings& Settings() const { return settings_; }

  // Runs one terminal for an accepted WebSocket and the "msg" query value (the login, never
  // logged). Returns at once; the terminal runs on its own thread until either side ends. Call
  // it from the WebSocket's open handler: it starts the WebSocket's reading.
  void Open(std::shared_ptr<http::WebSocket> ws, std::string msg);
  // Terminals open now.
  size_t Count() const { return open_.load(); }

 private:
  TerminalSettings settings_;
  KnownHostsStore known_hosts_;
  std::atomic<size_t> open_{0};
};

}  // namespace qpm::terminal
