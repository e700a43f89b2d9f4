// Any text as a Nacos instance list, a login reply and the remote configuration document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nacos/naming.h"
#include "nacos/remote_config.h"
#include "nacos/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qpm::nacos::DecodeInstanceList(text, false);
  (void)qpm::nacos::DecodeInstanceList(text, true);
  (void)qpm::nacos::DecodeLoginReply(text);
  (void)qpm::nacos::DecodeServerConfig(text);
  return 0;
}
