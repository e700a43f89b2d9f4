/*
 * Opens TCP connections under one time limit and sets keepalive on sockets. ConnectTcp resolves
 * the host and hands each address in turn to ConnectOne, which connects in non-blocking mode so
 * that it can wait with poll until the shared deadline. ConnectOne reports failure through errno,
 * and ConnectTcp turns the last such value into the error text. The caller owns the descriptor
 * that a successful call returns.
 */
#include "base/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace qpm::base {

void EnableKeepAlive(int fd, std::chrono::seconds idle) {
  int on = 1;
  // TCP_KEEPIDLE counts whole seconds and does not accept 0, so an idle time of zero or less
  // becomes 1.
  int idle_seconds = static_cast<int>(std::max<int64_t>(idle.count(), 1));
  int interval = 10;
  int probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

namespace {

using Clock = std::chrono::steady_clock;

// One address: the connected socket, or -1 with errno set (ETIMEDOUT once the deadline passed).
int ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return -1;
  // Each failure after socket() must leave through here, or the descriptor leaks.
  auto fail = [fd](int err) {
    ::close(fd);
    // Set after close(), which may itself change errno; the caller reads errno as the reason.
    errno = err;
    return -1;
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    while (true) {
      // Worked out anew on each pass, so a poll interrupted by a signal resumes with the time that
      // is left rather than the full limit. A remainder under 1 ms rounds to 0 and counts as timed
      // out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(errno);
      if (ready == 0) return fail(ETIMEDOUT);
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means the attempt has ended; SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  // Callers get a blocking socket, so the flag needed for the timed wait is taken off while the
  // others are kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

}  // namespace

Result<int> ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // Fixed before the name is resolved, so resolving and all addresses draw on the same allowance
  // instead of getting a full timeout each.
  const Clock::time_point deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return UnavailableError(fmt::format("connect to {}:{}: {}", host, port, gai_strerror(rc)));
  }
  // Frees the whole address list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  int last_error = EHOSTUNREACH;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ConnectOne(*ai, deadline);
    if (fd >= 0) return fd;
    // Read at once, before another call can overwrite errno.
    last_error = errno;
    // After a timeout no further address is tried; after other errors, such as a refused
    // connection, the next one gets its turn.
    if (last_error == ETIMEDOUT) break;
  }
  if (last_error == ETIMEDOUT) {
    return UnavailableError(fmt::format("connect to {}:{}: timed out after {}ms", host, port, timeout.count()));
  }
  return UnavailableError(fmt::format("connect to {}:{}: {}", host, port, ErrnoText(last_error)));
}

}  // namespace qpm::base
