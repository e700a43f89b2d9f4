// Any text as the terminal's "msg" login, as a base64 message payload and as a window size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "service/terminal/ssh_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qpm::terminal::DecodeLoginMessage(text);
  (void)qpm::terminal::DecodeWindowSize(text);
  qpm::base::Base64Decoded decoded = qpm::base::DecodeBase64(std::string_view(text));
  if (decoded.err.ok()) (void)qpm::terminal::DecodeWindowSize(decoded.bytes);
  return 0;
}
