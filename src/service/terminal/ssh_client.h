// The SSH side of the web terminal: the login record the browser sends, the store of host keys
// seen so far, and one logged-in SSH connection with its interactive shell. libssh stays inside
// ssh_client.cpp; nothing here blocks on anything but the connection's own host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace qpm::terminal {

// The login record, sent by the browser as JSON (keys matched exactly or without regard to case).
struct SshLogin {
  std::string username;    // "username"
  std::string password;    // "password": never logged
  std::string ip_address;  // "ipaddress"
  int64_t port = 0;        // "port"
};

// The "msg" query value: standard base64 (with padding) of the login record's JSON. Fails with
// the base64 decoder's text ("illegal base64 data at input byte 4"), the JSON decoder's text, or
// "IP地址或密码不能为空" when the address or the password is empty.
Result<SshLogin> DecodeLoginMessage(std::string_view msg);

// The window size of a resize message, {"Columns":120,"Rows":40} (keys matched without regard to
// case; absent ones are 0). Fails with the JSON decoder's text.
Result<std::pair<int64_t, int64_t>> DecodeWindowSize(const std::string& json);

// Host keys seen so far, one line per address in OpenSSH's known_hosts form. The first key a
// server shows for its address is recorded; a different key later refuses the connection.
class KnownHostsStore {
 public:
  explicit KnownHostsStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // Held while a connection compares and records its key, so two first connections to one
  // address cannot record two different keys.
  std::mutex& Mutex() { return mu_; }

 private:
  std::string path_;
  std::mutex mu_;
};

struct SshSettings {
  std::chrono::milliseconds connect_timeout{5000};  // the TCP connect
  std::chrono::milliseconds login_timeout{30000};   // key exchange and password login, then each blocking step
};

// One logged-in SSH connection and, once opened, its shell on a pseudo-terminal.
class SshConnection {
 public:
  // Dials "address:port", checks the host key against `known_hosts`, logs in with the password.
  // Blocks for at most the connect limit, then at most the login limit. Fails with the connect's
  // text ("connect to 127.0.0.1:22: Connection refused", "... timed out after 5000ms"), libssh's
  // ("Access denied for 'password'. Authentication that can continue: publickey"), or
  // "ssh: host key for <address> does not match the recorded key".
  static Result<std::unique_ptr<SshConnection>> Dial(const SshLogin& login, KnownHostsStore& known_hosts,
                                                     const SshSettings& settings = {});
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Opens a session, requests the pseudo-terminal ("xterm", `columns` x `rows`) and starts the
  // shell. Fails with libssh's text.
  Status OpenShell(int columns, int rows);
  // The socket to wait on for output (readable) before calling ReadOutput.
  int Fd() const;
  // Output of the shell (standard output and error alike) without waiting: the bytes copied
  // into `buffer` (0 when nothing is pending), or the end: kNotFound "EOF" when the shell has
  // ended, another failure with libssh's text.
  Result<size_t> ReadOutput(char* buffer, size_t size);
  // Writes what the server's window takes now of `data` to the shell's input and returns the
  // bytes written: 0 when the window is shut (a window adjust, which makes Fd() readable,
  // opens it again). Never waits for the window, so output can be read in between.
  Result<size_t> WriteSomeInput(std::string_view data);
  // Whether the server's window takes input now.
  bool CanWriteInput() const;
  // Sends a window change.
  Status Resize(int columns, int rows);
  // Ends the session (when open), then the connection. Safe to call twice.
  void CloseSession();
  void Disconnect();

 private:
  struct Handles;
  explicit SshConnection(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> h_;
};

}  // namespace qpm::terminal
