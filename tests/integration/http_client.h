// A minimal HTTP/1.1 client over a raw socket, so tests can send exactly the bytes they mean.
#pragma once

#include <map>
#include <string>

namespace qpm::testing_support {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool closed_without_answer = false;
};

// Sends `request` to "ip:port" and reads one response (the server's or until it closes).
RawResponse SendRaw(const std::string& address, const std::string& request, int timeout_ms = 5000);

// Sends `request` and returns every byte received until the server closes the connection.
std::string RawExchange(const std::string& address, const std::string& request, int timeout_ms = 5000);

// Whether something accepts connections at "ip:port".
bool ProbeOpen(const std::string& address);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// One connection kept open across several requests: each Exchange sends a request and reads its
// answer whole (status, headers, Content-Length body) before returning, so the next request goes
// out on the same connection only after the previous answer has arrived.
class RawConnection {
 public:
  explicit RawConnection(const std::string& address);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // closed_without_answer when the connection is gone or no whole answer came in time.
  RawResponse Exchange(const std::string& request, int timeout_ms = 5000);

 private:
  int fd_;
  std::string unread_;  // bytes received beyond the last answer
};

// A GET or POST with "Connection: close".
RawResponse Request(const std::string& address, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& extra_headers = "");

}  // namespace qpm::testing_support
