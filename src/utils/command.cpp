/*
 * Runs a command line in bash, waits for it and returns its output, error output and exit code.
 * RunCommand starts the shell on two pipes, reads both to their end and only then collects the
 * exit status, so the child is not stuck on a full pipe while the parent waits. A failure to run
 * or read sets result.err, while a command that ends badly shows in exit_code.
 */
#include "utils/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace qpm::utils {
namespace {

constexpr const char* kLocalePrefix = "export LANG=en_US.utf8 ;  ";

std::string SystemErrorText(const char* op, int err) { return std::string(op) + ": " + ErrnoText(err); }

void TrimLineFeeds(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

// Owns both ends and closes what is still open, so an early return of RunCommand leaves no
// descriptor behind.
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

// Reads both pipes until both reach end of file.
Status DrainBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together, since a child blocked on one full pipe would never close the
  // other.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return InternalError(SystemErrorText("poll", errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a closed pipe may report just POLLHUP, and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0) return InternalError(SystemErrorText("read", errno));
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return Status::Ok();
}

std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  Pipe out_pipe, err_pipe;
  // Close-on-exec drops the original ends in the child; the dup2 copies on stdout and stderr do
  // not carry the flag and stay open.
  if (pipe2(out_pipe.fd, O_CLOEXEC) != 0 || pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
    result.err = InternalError(SystemErrorText("pipe", errno));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fd[1], STDERR_FILENO);

  std::string script = kLocalePrefix + command;
  char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), script.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    result.err = InternalError("fork/exec /bin/bash: " + ErrnoText(rc));
    return result;
  }
  // The parent's write ends must be closed, or the reads below would never reach end of file.
  out_pipe.CloseEnd(1);
  err_pipe.CloseEnd(1);

  std::string out, err;
  Status read_err = DrainBoth(out_pipe.fd[0], err_pipe.fd[0], out, err);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (!read_err.ok()) {
    result.err = read_err;
    return result;
  }
  if (waited < 0) {
    std::string text = SystemErrorText("wait", errno);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    result.err = InternalError(text);
    return result;
  }

  TrimLineFeeds(out);
  TrimLineFeeds(err);
  result.stdout_text = std::move(out);
  result.stderr_text = std::move(err);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.exit_code = 0;
    return result;
  }
  // A command ending with exit 3 prints "exit status 3" and gives code 3; a shell killed by
  // SIGKILL prints "signal: killed" and gives -1.
  std::string text = WIFSIGNALED(status) ? "signal: " + SignalName(WTERMSIG(status))
                                         : "exit status " + std::to_string(WEXITSTATUS(status));
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qpm::utils
