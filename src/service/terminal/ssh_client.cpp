/*
 * Opens password logins over SSH with libssh and carries a shell's input and output for a web
 * terminal. The decoded login goes to Dial, which connects, checks the host key and authenticates;
 * OpenShell must then succeed before reading, writing or resizing, because these work on the
 * channel it creates. The libssh session, the channel and the socket live together in one Handles
 * object, whose destructor releases whatever exists, so a failure at any step needs no cleanup of
 * its own. The known-hosts file is shared between connections and used under its store's mutex.
 */
#include "service/terminal/ssh_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <nlohmann/json.hpp>

#include "model/json_read.h"
#include "model/records.h"
#include "base/base64.h"
#include "base/tcp_socket.h"

namespace qpm::terminal {
namespace {

// Offered in this order; what the linked libssh does not know is left out.
constexpr const char* kCipherPreference[] = {
    "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com", "arcfour256",
    "arcfour128", "aes128-cbc", "3des-cbc",   "aes192-cbc",             "aes256-cbc",
};

// Each name is tried on a throwaway session, and the accepted ones are joined with commas in order
// of preference. The list is built once. It stays empty when no session can be made or no name is
// accepted, and Configure then leaves libssh's own choice in place.
const std::string& OfferedCiphers() {
  static const std::string offered = [] {
    std::string list;
    ssh_session probe = ssh_new();
    for (const char* cipher : kCipherPreference) {
      if (probe && ssh_options_set(probe, SSH_OPTIONS_CIPHERS_C_S, cipher) == 0) {
        if (!list.empty()) list += ',';
        list += cipher;
      }
    }
    if (probe) ssh_free(probe);
    return list;
  }();
  return offered;
}

// Input written at once at most, so output is read again soon during a long paste.
constexpr size_t kMaxWriteChunk = 64 * 1024;

std::string ErrorText(ssh_session session, const char* fallback) {
  const char* text = session ? ssh_get_error(session) : nullptr;
  // The text is copied because libssh's message belongs to the session. The fallback covers a
  // missing session and an empty message.
  return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace

// The message is Base64 around a JSON object. Only the address and the password must be non-empty;
// the user name may be empty here, and the port's range is checked in Dial.
Result<SshLogin> DecodeLoginMessage(std::string_view msg) {
  base::Base64Decoded decoded = base::DecodeBase64(msg);
  if (!decoded.err.ok()) return decoded.err;
  QPM_ASSIGN_OR_RETURN(nlohmann::json doc, model::ParseJsonText(decoded.bytes));
  if (!doc.is_object() && !doc.is_null()) return model::WrongKind(doc, "an object");
  SshLogin login;
  model::JsonReader read(doc, "");
  read("username", login.username);
  read("password", login.password);
  read("ipaddress", login.ip_address);
  read("port", login.port);
  if (!read.Err().ok()) return read.Err();
  if (login.ip_address.empty() || login.password.empty()) return InvalidInputError("IP地址或密码不能为空");
  return login;
}

// The pair is columns first, then rows, the order OpenShell and Resize take them in. The numbers
// are returned as read, without a range check.
Result<std::pair<int64_t, int64_t>> DecodeWindowSize(const std::string& json) {
  QPM_ASSIGN_OR_RETURN(nlohmann::json doc, model::ParseJsonText(json));
  if (!doc.is_object() && !doc.is_null()) return model::WrongKind(doc, "an object");
  int64_t columns = 0, rows = 0;
  model::JsonReader read(doc, "");
  read("Columns", columns);
  read("Rows", rows);
  if (!read.Err().ok()) return read.Err();
  return std::make_pair(columns, rows);
}

// The address of this object is handed to libssh as callback data, so it must not move while the
// channel exists; holding it through a unique_ptr keeps it in place.
struct SshConnection::Handles {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  int fd = -1;  // the connection handed to libssh, which leaves closing it to its owner
  // Set whenever libssh puts output of the shell into the channel's buffers, whichever call
  // read it from the socket: a read of one stream can take in the other's output, which the
  // socket then no longer shows.
  bool output_arrived = false;
  // libssh keeps a pointer to this struct instead of a copy, so it has to live as long as the
  // channel.
  ssh_channel_callbacks_struct callbacks{};

  // The order matters: the channel belongs to the session and goes first, and disconnecting still
  // uses the socket, so the descriptor is closed last.
  ~Handles() {
    if (channel) ssh_channel_free(channel);
    if (session) {
      if (ssh_is_connected(session)) ssh_disconnect(session);
      ssh_free(session);
    }
    if (fd >= 0) ::close(fd);
  }
};

SshConnection::SshConnection(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}
// Defined here because the unique_ptr can delete Handles only where its full definition is known.
SshConnection::~SshConnection() = default;

namespace {

Status Configure(ssh_session s, const SshLogin& login, const KnownHostsStore& known_hosts, const SshSettings& settings) {
  // Whole seconds, at least one: a count of 2500 becomes 2, and 400 becomes 1 instead of 0.
  long timeout = static_cast<long>(std::max<int64_t>(settings.login_timeout.count() / 1000, 1));
  // The narrowing keeps the value because Dial has already refused ports outside 1 to 65535.
  unsigned int port = static_cast<unsigned int>(login.port);
  bool no = false;
  const std::string& ciphers = OfferedCiphers();
  // The chain stops at the first refused option, whose message the session then holds.
  // Configuration files are not read and the global known hosts point to an empty file, so the
  // settings of the machine or its user cannot change the login, and host keys are judged by the
  // service's own file alone.
  bool ok = ssh_options_set(s, SSH_OPTIONS_HOST, login.ip_address.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_USER, login.username.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.Path().c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
            (ciphers.empty() || (ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()) == 0 &&
                                 ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()) == 0));
  if (!ok) return InvalidInputError(ErrorText(s, "ssh: invalid connection settings"));
  return Status::Ok();
}

// The first key of an address is recorded; a different one refuses the connection.
Status CheckHostKey(ssh_session s, const SshLogin& login, KnownHostsStore& known_hosts) {
  // Held from the lookup to the append: otherwise two first logins to one address could both find
  // no key and each record its own.
  std::lock_guard<std::mutex> lock(known_hosts.Mutex());
  const std::string address = fmt::format("{}:{}", login.ip_address, login.port);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return Status::Ok();
    case SSH_KNOWN_HOSTS_CHANGED:
    // This one means that the address is known with a key of another type. It is refused like a
    // changed key, not recorded as a first one.
    case SSH_KNOWN_HOSTS_OTHER:
      return UnavailableError(fmt::format("ssh: host key for {} does not match the recorded key", address));
    // Either the known-hosts file does not exist yet or it has no entry for this address; both
    // count as first contact.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      std::error_code ec;
      std::filesystem::path dir = std::filesystem::path(known_hosts.Path()).parent_path();
      // The error code is not looked at here: if the directory cannot be made, recording the key
      // below fails and reports it.
      if (!dir.empty()) std::filesystem::create_directories(dir, ec);
      // Created readable by the service alone before the key is appended to it.
      int fd = ::open(known_hosts.Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // The descriptor served only to create the file; libssh opens it again by its path. The mode
      // applies at creation, so an existing file keeps its permissions.
      if (fd >= 0) ::close(fd);
      if (ssh_session_update_known_hosts(s) != SSH_OK) {
        return InternalError(fmt::format("ssh: recording the host key of {}: {}", address,
                                         ErrorText(s, "cannot write the known hosts")));
      }
      return Status::Ok();
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return InternalError(fmt::format("ssh: checking the host key of {}: {}", address,
                                       ErrorText(s, "cannot read the known hosts")));
  }
}

}  // namespace

// Configures the session, connects the socket, exchanges keys, checks the host key and logs in.
// Every early return destroys the handles and with them whatever was opened so far. The result is
// logged in but has no channel yet.
Result<std::unique_ptr<SshConnection>> SshConnection::Dial(const SshLogin& login, KnownHostsStore& known_hosts,
                                                           const SshSettings& settings) {
  if (login.port < 1 || login.port > 65535) return InvalidInputError(fmt::format("ssh: port {} out of range", login.port));
  auto h = std::make_unique<Handles>();
  h->session = ssh_new();
  if (!h->session) return InternalError("ssh: cannot create a session");
  QPM_RETURN_IF_ERROR(Configure(h->session, login, known_hosts, settings));
  // The TCP connect has the short limit; key exchange and login the longer one set above.
  QPM_ASSIGN_OR_RETURN(h->fd, base::ConnectTcp(login.ip_address, static_cast<int>(login.port), settings.connect_timeout));
  base::EnableKeepAlive(h->fd, std::chrono::seconds(60));
  socket_t socket = h->fd;
  // With a descriptor set, ssh_connect runs the protocol over this connection instead of opening
  // one itself.
  if (ssh_options_set(h->session, SSH_OPTIONS_FD, &socket) != 0) {
    return InternalError(ErrorText(h->session, "ssh: cannot use the connection"));
  }
  if (ssh_connect(h->session) != SSH_OK) return UnavailableError(ErrorText(h->session, "ssh: connection failed"));
  // Must come before authentication: the password would otherwise go to a server whose key does
  // not match the recorded one.
  QPM_RETURN_IF_ERROR(CheckHostKey(h->session, login, known_hosts));
  // A null user name makes libssh take the one set in Configure. Partial success, where the server
  // wants a further method, also counts as failure below.
  int auth = ssh_userauth_password(h->session, nullptr, login.password.c_str());
  if (auth != SSH_AUTH_SUCCESS) {
    return UnavailableError(ErrorText(h->session, "ssh: password authentication failed"));
  }
  return std::unique_ptr<SshConnection>(new SshConnection(std::move(h)));
}

// The callback is registered before the channel opens, so even the earliest output is noticed, and
// the terminal is requested before the shell so that the shell starts on it. After a failure the
// channel stays in the handles, to be freed by CloseSession or the destructor.
Status SshConnection::OpenShell(int columns, int rows) {
  ssh_session s = h_->session;
  h_->channel = ssh_channel_new(s);
  if (!h_->channel) return InternalError(ErrorText(s, "ssh: cannot open a session"));
  h_->callbacks.userdata = h_.get();
  h_->callbacks.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
    static_cast<Handles*>(userdata)->output_arrived = true;
    return 0;  // nothing taken: the bytes stay in the channel's buffer for ReadOutput
  };
  // Fills in the struct's size, by which libssh tells which callbacks it may look at, so it must
  // precede the registration.
  ssh_callbacks_init(&h_->callbacks);
  ssh_set_channel_callbacks(h_->channel, &h_->callbacks);
  if (ssh_channel_open_session(h_->channel) != SSH_OK) return UnavailableError(ErrorText(s, "ssh: cannot open a session"));
  if (ssh_channel_request_pty_size(h_->channel, "xterm", columns, rows) != SSH_OK) {
    return UnavailableError(ErrorText(s, "ssh: pty request refused"));
  }
  if (ssh_channel_request_shell(h_->channel) != SSH_OK) return UnavailableError(ErrorText(s, "ssh: shell request refused"));
  return Status::Ok();
}

// The descriptor remains the connection's own; the destructor closes it.
int SshConnection::Fd() const { return ssh_get_fd(h_->session); }

// Merges standard output and standard error into one stream, trying standard output first. A
// positive count is data, and zero means nothing is pending for now. The end of the shell comes as
// an error: NotFound "EOF" for an ordinary end, Unavailable with the number for a positive exit
// status.
Result<size_t> SshConnection::ReadOutput(char* buffer, size_t size) {
  ssh_channel ch = h_->channel;
  bool ended = false;
  // Reading standard error can bring standard output into libssh's buffer (and the reverse):
  // nothing is pending only after a pass during which no output arrived.
  do {
    h_->output_arrived = false;
    ended = false;
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      int n = ssh_channel_read_nonblocking(ch, buffer, static_cast<uint32_t>(size), is_stderr);
      if (n > 0) return static_cast<size_t>(n);
      if (n == SSH_ERROR) return UnavailableError(ErrorText(h_->session, "ssh: read failed"));
      if (n == SSH_EOF) ended = true;
    }
  } while (h_->output_arrived);
  // Reached only when neither stream gave data, so output still buffered is delivered before the
  // end is reported.
  if (ended || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
    // libssh gives -1 when the server sent no exit status; that falls through to the ordinary
    // "EOF", as status 0 does.
    int status = ssh_channel_get_exit_status(ch);
    if (status > 0) return UnavailableError(fmt::format("Process exited with status {}", status));
    return NotFoundError("EOF");
  }
  return static_cast<size_t>(0);
}

bool SshConnection::CanWriteInput() const { return ssh_channel_window_size(h_->channel) > 0; }

// May take less than it is given, so the caller has to keep the rest and offer it again. With
// 200000 bytes and a window of 100000, the first call sends at most 65536; if the window is not
// refilled, the next sends at most 34464.
Result<size_t> SshConnection::WriteSomeInput(std::string_view data) {
  if (ssh_channel_is_closed(h_->channel) || ssh_channel_is_eof(h_->channel)) return UnavailableError("EOF");
  // Within the window libssh sends at once: the server has room for every byte of it.
  uint32_t room = ssh_channel_window_size(h_->channel);
  uint32_t chunk = static_cast<uint32_t>(std::min<size_t>({data.size(), room, kMaxWriteChunk}));
  // Zero is no error: either there was no data or the window is full, which CanWriteInput shows.
  if (chunk == 0) return static_cast<size_t>(0);
  int n = ssh_channel_write(h_->channel, data.data(), chunk);
  if (n < 0) return UnavailableError(ErrorText(h_->session, "ssh: write failed"));
  return static_cast<size_t>(n);
}

Status SshConnection::Resize(int columns, int rows) {
  if (ssh_channel_change_pty_size(h_->channel, columns, rows) != SSH_OK) {
    return UnavailableError(ErrorText(h_->session, "ssh: window change failed"));
  }
  return Status::Ok();
}

// Clearing the pointer makes a second call harmless and keeps the destructor from freeing the
// channel twice. The SSH session itself stays connected.
void SshConnection::CloseSession() {
  if (!h_->channel) return;
  if (ssh_channel_is_open(h_->channel)) ssh_channel_close(h_->channel);
  ssh_channel_free(h_->channel);
  h_->channel = nullptr;
}

// The channel is closed first, while the connection can still carry its close message. The session
// object and the socket remain until the destructor runs.
void SshConnection::Disconnect() {
  CloseSession();
  if (h_->session && ssh_is_connected(h_->session)) ssh_disconnect(h_->session);
}

}  // namespace qpm::terminal
