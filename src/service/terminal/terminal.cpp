#include "service/terminal/terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/websocket.h"
#include "logger/logger.h"
#include "model/json_read.h"
#include "model/records.h"
#include "base/base64.h"

namespace qpm::terminal {
namespace {

constexpr size_t kOutputChunk = 32 * 1024;  // the most one output message carries
// Output waiting for a slow browser beyond this holds the shell back until it is written.
constexpr size_t kMaxQueuedOutput = 1 << 20;
constexpr auto kOutputWriteDeadline = std::chrono::seconds(30);
// Browser messages not yet handed to the shell; a browser that outruns the host beyond this ends
// its terminal instead of growing the service's memory.

// An error in full detail with its field names, for the pumps' ending lines.
std::string FullDetail(const Status& err) {
  std::string quoted;
  for (char ch : err.message()) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return fmt::format("Status{{code:{}, message:\"{}\"}}", StatusCodeName(err.code()), quoted);
}

// What the WebSocket's callbacks hand to the terminal thread, and the descriptor that wakes it.
class Inbox {
 public:
  explicit Inbox(size_t max_pending) : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), max_pending_(max_pending) {}
  ~Inbox() {
    if (fd_ >= 0) close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  size_t MaxPending() const { return max_pending_; }
  int Fd() const { return fd_; }

  void Push(std::string_view payload) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (overflow_) return;
      pending_bytes_ += payload.size();
      if (pending_bytes_ > max_pending_) {
        overflow_ = true;
      } else {
        messages_.emplace_back(payload);
      }
    }
    Wake();
  }
  void MarkClosed() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    Wake();
  }

  struct Taken {
    std::deque<std::string> messages;
    bool closed = false;
    bool overflow = false;
  };
  Taken Take() {
    uint64_t ignored;
    while (read(fd_, &ignored, sizeof ignored) > 0) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    Taken t{std::move(messages_), closed_, overflow_};
    messages_.clear();
    pending_bytes_ = 0;
    return t;
  }

 private:
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }

  int fd_;
  const size_t max_pending_;
  std::mutex mu_;
  std::deque<std::string> messages_;
  size_t pending_bytes_ = 0;
  bool closed_ = false;
  bool overflow_ = false;
};

// The window size of a resize message; keys matched without regard to case.
Result<std::pair<int64_t, int64_t>> DecodeResize(const std::string& json) {
  QPM_ASSIGN_OR_RETURN(nlohmann::json doc, model::ParseJsonText(json));
  if (!doc.is_object() && !doc.is_null()) return model::WrongKind(doc, "an object");
  int64_t columns = 0, rows = 0;
  model::JsonReader read(doc, "");
  read("Columns", columns);
  read("Rows", rows);
  if (!read.Err().ok()) return read.Err();
  return std::make_pair(columns, rows);
}

// One terminal from its login to its close, on its own thread.
class Terminal {
 public:
  Terminal(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Inbox> inbox, SshConnection& ssh)
      : ws_(std::move(ws)), inbox_(std::move(inbox)), ssh_(ssh) {}

  // Relays until either side ends; logs how each pump ended.
  void Relay() {
    std::optional<Status> browser_end, session_end;
    std::string buffer(kOutputChunk, '\0');
    while (!browser_end && !session_end) {
      // The session pump: everything the shell has written, one message per chunk.
      session_end = PumpOutput(buffer);
      if (session_end) break;
      // The browser pump: the messages received so far, in order.
      browser_end = PumpInput();
      if (browser_end) break;
      // Writing the input let libssh read what the shell wrote meanwhile into its own buffer,
      // where polling the socket no longer sees it: that output goes out before the wait.
      session_end = PumpOutput(buffer);
      if (session_end) break;
      pollfd fds[2] = {{ssh_.Fd(), POLLIN, 0}, {inbox_->Fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        session_end = InternalError(fmt::format("poll: {}", ErrnoText(errno)));
      }
    }
    // The pump that ended first signals the other, which ends at its next check.
    if (browser_end) {
      logger::Error("LoopRead 退出: {}", FullDetail(*browser_end));
    } else {
      if (!session_end->ok()) logger::Error("SessionWait 退出: {}", FullDetail(*session_end));
      logger::Error("LoopRead 退出: {}", FullDetail(InternalError("LoopRead exit")));
    }
  }

 private:
  // nullopt while the shell runs; ok when it ended cleanly; the failure otherwise.
  std::optional<Status> PumpOutput(std::string& buffer) {
    while (true) {
      Result<size_t> n = ssh_.ReadOutput(buffer.data(), buffer.size());
      if (!n.ok()) {
        if (n.status().code() == StatusCode::kNotFound) return Status::Ok();
        return n.status();
      }
      if (*n == 0) return std::nullopt;
      ws_->Send(std::string(buffer.data(), *n), true);
      if (ws_->QueuedBytes() > kMaxQueuedOutput) {
        if (Status flushed = ws_->Flush(kOutputWriteDeadline); !flushed.ok()) return flushed;
      }
    }
  }

  // nullopt while the browser is there; the reason the pump ended otherwise.
  std::optional<Status> PumpInput() {
    Inbox::Taken taken = inbox_->Take();
    if (taken.overflow) {
      return UnavailableError(
          fmt::format("StdinPipe write err:more than {} bytes of input pending", inbox_->MaxPending()));
    }
    for (const std::string& message : taken.messages) {
      if (std::optional<Status> end = Handle(message)) return end;
    }
    if (taken.closed) return UnavailableError("reading webSocket message err:websocket: close 1000 (normal)");
    return std::nullopt;
  }

  std::optional<Status> Handle(const std::string& message) {
    if (message.empty()) return std::nullopt;  // no type character: nothing to do
    const char type = message[0];
    if (type != '1' && type != '2') return std::nullopt;
    base::Base64Decoded payload = base::DecodeBase64(std::string_view(message).substr(1));
    if (!payload.err.ok()) logger::Error("webSocket message decode err:{}", payload.err.message());
    if (type == '1') {
      if (Status written = ssh_.WriteInput(payload.bytes); !written.ok()) {
        return UnavailableError(fmt::format("StdinPipe write err:{}", written.message()));
      }
      return std::nullopt;
    }
    auto size = DecodeResize(payload.bytes);
    if (!size.ok()) return InvalidInputError(fmt::format("ssh pty resize windows err:{}", size.status().message()));
    auto [columns, rows] = *size;
    if (columns <= 0 || rows <= 0) return std::nullopt;
    if (columns > 10000 || rows > 10000) return std::nullopt;  // not a window any terminal has
    if (Status resized = ssh_.Resize(static_cast<int>(columns), static_cast<int>(rows)); !resized.ok()) {
      return UnavailableError(fmt::format("ssh pty resize windows err:{}", resized.message()));
    }
    return std::nullopt;
  }

  std::shared_ptr<http::WebSocket> ws_;
  std::shared_ptr<Inbox> inbox_;
  SshConnection& ssh_;
};

// Before the shell runs a failure goes to the browser as one text message, then the connection closes.
void Refuse(http::WebSocket& ws, const Status& err) {
  ws.Send(err.message(), false);
  ws.Close();
}

void RunTerminal(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Inbox> inbox, const std::string& msg,
                 KnownHostsStore& known_hosts, const SshSettings& settings) {
  Result<SshLogin> login = DecodeLoginMessage(msg);
  if (!login.ok()) return Refuse(*ws, login.status());
  Result<std::unique_ptr<SshConnection>> ssh = SshConnection::Dial(*login, known_hosts, settings);
  if (!ssh.ok()) return Refuse(*ws, ssh.status());
  SshConnection& connection = **ssh;
  if (Status opened = connection.OpenShell(kInitialColumns, kInitialRows); !opened.ok()) {
    ws->Send(opened.message(), false);
    connection.Disconnect();
    ws->Close();
    return;
  }
  Terminal(ws, inbox, connection).Relay();
  // Closing: the session, the SSH connection, the WebSocket.
  connection.CloseSession();
  connection.Disconnect();
  ws->Close();
}

}  // namespace

Terminals::Terminals(TerminalSettings settings)
    : settings_(std::move(settings)), known_hosts_(settings_.known_hosts_path) {}

void Terminals::Open(std::shared_ptr<http::WebSocket> ws, std::string msg) {
  if (open_.fetch_add(1) >= settings_.max_terminals) {
    open_.fetch_sub(1);
    logger::Error("web terminal refused: {} terminals are open", settings_.max_terminals);
    return Refuse(*ws, UnavailableError(fmt::format("打开的终端已达上限({})", settings_.max_terminals)));
  }
  auto inbox = std::make_shared<Inbox>(settings_.max_input_bytes);
  if (!inbox->Valid()) {
    open_.fetch_sub(1);
    return Refuse(*ws, InternalError(fmt::format("eventfd: {}", ErrnoText(errno))));
  }
  ws->Start([inbox](std::string_view payload, bool) { inbox->Push(payload); }, [inbox] { inbox->MarkClosed(); });
  try {
    std::thread([self = shared_from_this(), ws, inbox, msg = std::move(msg)] {
      // A failure ends this terminal only; its place under the cap is given back either way.
      logger::RunCatching("web terminal failed", [&] { RunTerminal(ws, inbox, msg, self->known_hosts_, self->settings_.ssh); });
      self->open_.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    open_.fetch_sub(1);
    Refuse(*ws, InternalError(fmt::format("cannot start the terminal: {}", e.what())));
  }
}

}  // namespace qpm::terminal
