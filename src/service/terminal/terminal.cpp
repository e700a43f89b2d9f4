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

  bool Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  struct Taken {
    std::deque<std::string> messages;
    bool overflow = false;
  };
  Taken Take() {
    uint64_t ignored;
    while (read(fd_, &ignored, sizeof ignored) > 0) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    Taken t{std::move(messages_), overflow_};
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

// One terminal from its login to its close, on its own thread.
class Terminal {
 public:
  Terminal(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Inbox> inbox, SshConnection& ssh,
           std::chrono::milliseconds idle_timeout)
      : ws_(std::move(ws)), inbox_(std::move(inbox)), ssh_(ssh), idle_timeout_(idle_timeout) {}

  // Relays until either side ends; logs how each pump ended. Input goes to the shell only as far
  // as the server's window takes it, and output is read between the pieces: a program that
  // echoes what it reads (cat) keeps both directions moving.
  void Relay() {
    std::optional<Status> browser_end, session_end;
    std::string buffer(kOutputChunk, '\0');
    last_activity_ = Clock::now();
    while (true) {
      // The session pump: everything the shell has written, one message per chunk.
      if ((session_end = PumpOutput(buffer))) break;
      // The browser pump: the messages received so far, in order, and a piece of their input.
      if ((browser_end = PumpInput())) break;
      // Writing the input let libssh read what the shell wrote meanwhile into its own buffer,
      // where polling the socket no longer sees it: that output goes out before the wait.
      if ((session_end = PumpOutput(buffer))) break;
      int timeout = -1;
      if (!PendingInput().empty() && ssh_.CanWriteInput()) {
        timeout = 0;
      } else if (idle_timeout_.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_activity_ + idle_timeout_ - Clock::now());
        if (left.count() <= 0) {
          ws_->Send(fmt::format("终端空闲超过{}秒,已断开", idle_timeout_.count() / 1000), false);
          browser_end = UnavailableError(fmt::format("idle for {}ms", idle_timeout_.count()));
          break;
        }
        timeout = static_cast<int>(left.count());
      }
      // The inbox is watched only when its messages would be taken: while input waits for the
      // server's window, new messages stay where they are, and their wake-up would spin the loop.
      pollfd fds[2] = {{ssh_.Fd(), POLLIN, 0}, {inbox_->Fd(), POLLIN, 0}};
      const nfds_t watched = WantsNewInput() ? 2 : 1;
      if (poll(fds, watched, timeout) < 0 && errno != EINTR) {
        session_end = InternalError(fmt::format("poll: {}", ErrnoText(errno)));
        break;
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
  using Clock = std::chrono::steady_clock;

  std::string_view PendingInput() const { return std::string_view(pending_).substr(pending_written_); }
  bool WantsNewInput() const { return queue_.empty() && PendingInput().empty(); }

  // nullopt while the shell runs; ok when it ended cleanly; the failure otherwise. Output that
  // has arrived goes out in messages of up to a chunk: a stream arrives in pieces of the remote
  // terminal's size (a few KiB), and a message per piece costs the hand-over to the writing
  // thread each time. A lone keystroke's echo still goes out as soon as it is read.
  std::optional<Status> PumpOutput(std::string& buffer) {
    size_t filled = 0;
    while (true) {
      Result<size_t> n = ssh_.ReadOutput(buffer.data() + filled, buffer.size() - filled);
      if (n.ok() && *n > 0) {
        filled += *n;
        if (filled < buffer.size()) continue;
      }
      if (filled > 0) {
        last_activity_ = Clock::now();
        ws_->Send(std::string(buffer.data(), filled), true);
        filled = 0;
        if (ws_->QueuedBytes() > kMaxQueuedOutput) {
          if (Status flushed = ws_->Flush(kOutputWriteDeadline); !flushed.ok()) return flushed;
        }
      }
      if (!n.ok()) {
        if (n.status().code() == StatusCode::kNotFound) return Status::Ok();
        return n.status();
      }
      if (*n == 0) return std::nullopt;
    }
  }

  // nullopt while the browser is there; the reason the pump ended otherwise. New messages are
  // taken only once the ones before them are done, so what waits in the inbox stays bounded.
  std::optional<Status> PumpInput() {
    if (WantsNewInput()) {
      Inbox::Taken taken = inbox_->Take();
      if (taken.overflow) {
        return UnavailableError(
            fmt::format("StdinPipe write err:more than {} bytes of input pending", inbox_->MaxPending()));
      }
      if (!taken.messages.empty()) last_activity_ = Clock::now();
      queue_ = std::move(taken.messages);
    }
    while (true) {
      if (!PendingInput().empty()) {
        Result<size_t> written = ssh_.WriteSomeInput(PendingInput());
        if (!written.ok()) return UnavailableError(fmt::format("StdinPipe write err:{}", written.status().message()));
        pending_written_ += *written;
        if (!PendingInput().empty()) return std::nullopt;  // the rest after the next output
      }
      if (queue_.empty()) break;
      std::string message = std::move(queue_.front());
      queue_.pop_front();
      if (std::optional<Status> end = Handle(message)) return end;
    }
    // What the browser sent before it closed has reached the shell.
    if (inbox_->Closed()) return UnavailableError("reading webSocket message err:websocket: close 1000 (normal)");
    return std::nullopt;
  }

  std::optional<Status> Handle(const std::string& message) {
    if (message.empty()) return std::nullopt;  // no type character: nothing to do
    const char type = message[0];
    if (type != '1' && type != '2') return std::nullopt;
    base::Base64Decoded payload = base::DecodeBase64(std::string_view(message).substr(1));
    if (!payload.err.ok()) logger::Error("webSocket message decode err:{}", payload.err.message());
    if (type == '1') {
      pending_ = std::move(payload.bytes);
      pending_written_ = 0;
      return std::nullopt;
    }
    auto size = DecodeWindowSize(payload.bytes);
    if (!size.ok()) return InvalidInputError(fmt::format("ssh pty resize windows err:{}", size.status().message()));
    auto [columns, rows] = *size;
    if (columns < 1 || rows < 1 || columns > kMaxWindowSide || rows > kMaxWindowSide) return std::nullopt;
    if (Status resized = ssh_.Resize(static_cast<int>(columns), static_cast<int>(rows)); !resized.ok()) {
      return UnavailableError(fmt::format("ssh pty resize windows err:{}", resized.message()));
    }
    return std::nullopt;
  }

  std::shared_ptr<http::WebSocket> ws_;
  std::shared_ptr<Inbox> inbox_;
  SshConnection& ssh_;
  const std::chrono::milliseconds idle_timeout_;
  Clock::time_point last_activity_;
  std::deque<std::string> queue_;  // messages taken from the inbox, not yet handled
  std::string pending_;            // the input of the message being written
  size_t pending_written_ = 0;
};

// Before the shell runs a failure goes to the browser as one text message, then the connection closes.
void Refuse(http::WebSocket& ws, const Status& err) {
  ws.Send(err.message(), false);
  ws.Close();
}

// With a token, the login's address must be one of the caller's hosts.
Status CheckCallerMayReach(const service::HostViews& views, const std::string& token, const SshLogin& login) {
  if (token.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(bool may, views.MaySee(token, login.ip_address));
  if (may) return Status::Ok();
  logger::Error("web terminal refused: {} is not one of the caller's hosts", login.ip_address);
  return PermissionDeniedError(fmt::format("无权连接该主机: {}", login.ip_address));
}

void RunTerminal(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Inbox> inbox, const std::string& msg,
                 const std::string& token, const service::HostViews& views, KnownHostsStore& known_hosts,
                 const TerminalSettings& settings) {
  Result<SshLogin> login = DecodeLoginMessage(msg);
  if (!login.ok()) return Refuse(*ws, login.status());
  if (Status may = CheckCallerMayReach(views, token, *login); !may.ok()) return Refuse(*ws, may);
  Result<std::unique_ptr<SshConnection>> ssh = SshConnection::Dial(*login, known_hosts, settings.ssh);
  if (!ssh.ok()) return Refuse(*ws, ssh.status());
  SshConnection& connection = **ssh;
  if (Status opened = connection.OpenShell(kInitialColumns, kInitialRows); !opened.ok()) {
    ws->Send(opened.message(), false);
    connection.Disconnect();
    ws->Close();
    return;
  }
  Terminal(ws, inbox, connection, settings.idle_timeout).Relay();
  // Closing: the session, the SSH connection, the WebSocket.
  connection.CloseSession();
  connection.Disconnect();
  ws->Close();
}

}  // namespace

Terminals::Terminals(TerminalSettings settings, std::shared_ptr<const service::HostViews> views)
    : settings_(std::move(settings)), views_(std::move(views)), known_hosts_(settings_.known_hosts_path) {}

void Terminals::Open(std::shared_ptr<http::WebSocket> ws, std::string msg, std::string token) {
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
  std::weak_ptr<http::WebSocket> weak = ws;
  const size_t max_message = settings_.max_input_bytes;
  ws->Start([inbox](std::string_view payload, bool) { inbox->Push(payload); }, [inbox] { inbox->MarkClosed(); },
            [weak, max_message](uint64_t size) {
              logger::Error("web terminal: dropped a message of {} bytes (terminal.max_input is {})", size, max_message);
              if (auto open = weak.lock()) open->Send(fmt::format("输入过大({}字节,上限{}字节),已丢弃", size, max_message), false);
            });
  try {
    std::thread([self = shared_from_this(), ws, inbox, msg = std::move(msg), token = std::move(token)] {
      // A failure ends this terminal only; its place under the cap is given back either way.
      logger::RunCatching("web terminal failed", [&] {
        RunTerminal(ws, inbox, msg, token, *self->views_, self->known_hosts_, self->settings_);
      });
      self->open_.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    open_.fetch_sub(1);
    Refuse(*ws, InternalError(fmt::format("cannot start the terminal: {}", e.what())));
  }
}

}  // namespace qpm::terminal
