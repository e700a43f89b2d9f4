// Any text as the monitoring server's alert list and instant-query replies. The alert list is
// read in one pass; a reply it accepts keeps no more alerts than it holds elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clients/monitoring_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto alerts = qpm::clients::DecodeAlerts(text);
  if (alerts.ok() && alerts->size() > size / 2) std::abort();  // every alert takes at least "{}"
  (void)qpm::clients::DecodeInstantReply(text);
  return 0;
}
