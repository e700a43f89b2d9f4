/*
 * Runs a command through bash and collects its output, exit code or error. RunCommand spawns the
 * child with both output streams on pipes, and DrainBoth reads them into capped Sinks until a
 * deadline. An overrun kills the child's process group and is followed by a short further read.
 * The child is waited for before any result or drain error is returned. A non-zero exit or a death
 * by signal shows in exit_code and is printed, without setting err.
 */
#include "base/command.h"

#include "base/blocking.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace qpm::base {
namespace {

constexpr const char* kLocalePrefix = "export LANG=en_US.utf8 ;  ";
// After the kill, how long to go on reading what the command wrote: a process that left its
// process group may hold the pipes open for ever.
constexpr auto kReadAfterKill = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

std::string SystemErrorText(const char* op, int err) { return std::string(op) + ": " + ErrnoText(err); }

void TrimLineFeeds(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

// Closes the ends still open on every return path; -1 marks an end as absent, so none is closed
// twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// One output stream: the first `cap` bytes are kept, the rest is read and dropped.
struct Sink {
  std::string text;
  size_t cap = 0;
  bool capped = false;

  void Append(const char* data, size_t n) {
    // The text never grows beyond cap, so this cannot wrap. With a cap of 10 and 8 bytes held, a
    // chunk of 5 adds 2 and sets capped.
    size_t room = cap - text.size();
    if (n > room) {
      capped = true;
      n = room;
    }
    text.append(data, n);
  }
};

// Reads both pipes until both reach end of file (true) or `deadline` passes (false). The
// descriptors of the pipes that ended are set to -1.
Result<bool> DrainBoth(int fd[2], Sink* sinks[2], Clock::time_point deadline) {
  // Both streams are polled together, since a child blocked on a full pipe for one would never
  // finish the other. poll ignores negative descriptors, so an ended stream drops out.
  pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Rounded up, so that a remainder below a millisecond still waits instead of counting as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return InternalError(SystemErrorText("poll", errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, because the end of a pipe may be signalled by POLLHUP without
      // POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->Append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0) return InternalError(SystemErrorText("read", errno));
        fds[i].fd = -1;
        // Written back to the caller's array, so that the second call after a kill skips this
        // stream.
        fd[i] = -1;
      }
    }
  }
  return true;
}

// "1s" for whole seconds, else "1500ms".
std::string DeadlineText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

CommandResult RunCommand(const std::string& command, const CommandOptions& options) {
  BlockingScope blocking;
  CommandResult result;
  Pipe out_pipe, err_pipe;
  // Close-on-exec keeps other spawned programs from inheriting a write end, which would hold off
  // end of file. The copies made by dup2 below do not carry the flag.
  if (pipe2(out_pipe.fd, O_CLOEXEC) != 0 || pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
    result.err = InternalError(SystemErrorText("pipe", errno));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fd[1], STDERR_FILENO);
  // A group of its own, so that an overrun kills whatever the command started as well.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::string script = kLocalePrefix + command;
  char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), script.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    result.err = InternalError("fork/exec /bin/bash: " + ErrnoText(rc));
    return result;
  }
  // While this process held a write end, the reads would never reach end of file.
  out_pipe.CloseEnd(1);
  err_pipe.CloseEnd(1);

  Sink out, err;
  out.cap = err.cap = options.max_output_bytes;
  Sink* sinks[2] = {&out, &err};
  int fds[2] = {out_pipe.fd[0], err_pipe.fd[0]};
  Result<bool> drained = DrainBoth(fds, sinks, Clock::now() + options.deadline);
  const bool overran = drained.ok() && !*drained;
  if (overran) {
    // A negative pid addresses the whole group, whose id equals the child's pid because setpgroup
    // was given 0.
    kill(-pid, SIGKILL);
    drained = DrainBoth(fds, sinks, Clock::now() + kReadAfterKill);
  }

  // Waiting comes before the early returns below, so that they leave no zombie behind.
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (!drained.ok()) {
    result.err = drained.status();
    return result;
  }
  if (waited < 0) {
    std::string text = SystemErrorText("wait", errno);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    result.err = InternalError(text);
    return result;
  }

  TrimLineFeeds(out.text);
  TrimLineFeeds(err.text);
  result.stdout_text = std::move(out.text);
  result.stderr_text = std::move(err.text);
  result.stdout_capped = out.capped;
  result.stderr_capped = err.capped;
  // Tested before the exit status, which would otherwise report the kill as an ordinary signal.
  // The output read so far is still returned.
  if (overran) {
    result.err =
        UnavailableError("command did not finish within " + DeadlineText(options.deadline) + " and was killed");
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.exit_code = 0;
    return result;
  }
  std::string text = WIFSIGNALED(status) ? "signal: " + SignalName(WTERMSIG(status))
                                         : "exit status " + std::to_string(WEXITSTATUS(status));
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  // A command ended by a signal has no exit status, hence -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text
// gives '', still one argument.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace qpm::base
