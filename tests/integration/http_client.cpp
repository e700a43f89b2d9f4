/*
 * Talks to a server over blocking IPv4 sockets, sending the caller's bytes unchanged. Received
 * bytes pile up in a string that is parsed again from the start after each read, until it holds a
 * whole response, time runs out or the peer closes. One-shot calls open and close their own
 * socket, while a kept connection also carries surplus bytes over to its next exchange.
 */
#include "integration/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace qpm::testing_support {
namespace {

std::string Lower(std::string s) {
  // `tolower` is undefined for negative values, which a plain `char` may hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns false until the head and the announced body are both there, but status and headers may
// already be filled in by then. Without a Content-Length the body counts as empty, and chunked
// bodies are not decoded.
bool Parse(const std::string& raw, RawResponse& r) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  size_t line_end = raw.find("\r\n");
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  r.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
  size_t pos = line_end + 2;
  // The last header line ends at `head_end` itself, so `pos` then moves past it and the loop
  // stops.
  while (pos < head_end) {
    size_t end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end - pos);
    size_t colon = line.find(':');
    r.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = end + 2;
  }
  size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  if (raw.size() < head_end + 4 + length) return false;
  r.body = raw.substr(head_end + 4, length);
  return true;
}

// A connected socket to "ip:port", or -1.
int Connect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RawResponse SendRaw(const std::string& address, const std::string& request, int timeout_ms) {
  RawResponse r;
  int fd = Connect(address);
  if (fd < 0) {
    r.closed_without_answer = true;
    return r;
  }
  size_t sent = 0;
  // `send` may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error instead
  // of a SIGPIPE that would end the process.
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send does not return, because the server may have answered before reading the whole
    // request.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // One deadline covers the whole response, so a slow trickle of bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!Parse(raw, r)) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A status of 0 means that no complete head arrived. A head with a cut-off body keeps its status
  // and leaves this flag false.
  if (r.status == 0) r.closed_without_answer = true;
  return r;
}

std::string RawExchange(const std::string& address, const std::string& request, int timeout_ms) {
  std::string raw;
  int fd = Connect(address);
  if (fd >= 0) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Here the timeout applies to each wait, so the exchange ends when the server closes or stays
    // quiet that long.
    while (poll(&p, 1, timeout_ms) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  return raw;
}

RawConnection::RawConnection(const std::string& address) : fd_(Connect(address)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

RawResponse RawConnection::Exchange(const std::string& request, int timeout_ms) {
  RawResponse r;
  r.closed_without_answer = true;
  if (fd_ < 0) return r;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return r;
    sent += static_cast<size_t>(n);
  }
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Parsing comes before reading, so an answer already buffered by the last exchange is returned
  // at once.
  while (!Parse(unread_, r)) {
    // Clears what `Parse` took from a partial answer, so that a timeout never returns half a
    // response.
    r = RawResponse{};
    r.closed_without_answer = true;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return r;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return r;
    unread_.append(buf, static_cast<size_t>(n));
  }
  r.closed_without_answer = false;
  // Drops just this answer: with a 34-byte head and a 2-byte body, 34 + 4 + 2 = 40 bytes go and
  // the rest waits for the next call.
  unread_.erase(0, unread_.find("\r\n\r\n") + 4 + r.body.size());
  return r;
}

bool ProbeOpen(const std::string& address) {
  int fd = Connect(address);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Binding to port 0 lets the kernel choose, and `getsockname` reads the choice back. The port is
// released before returning, so callers should bind it soon.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// `extra_headers` is pasted in directly before Content-Length, so each line in it must end with
// "\r\n".
RawResponse Request(const std::string& address, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& extra_headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n" +
                    extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return SendRaw(address, req);
}

}  // namespace qpm::testing_support
