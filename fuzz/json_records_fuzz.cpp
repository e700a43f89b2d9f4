// Any text as a JSON body: parsed under the depth limit, then decoded into every record the
// service reads from outside, and written for the log.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/log_text.h"
#include "model/platform.h"
#include "model/records.h"

namespace {

template <typename Record>
void Decode(const qpm::model::Json& json) {
  Record record;
  (void)qpm::model::FromJson(json, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpm::model;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)BodyForLog(text);
  qpm::Result<Json> json = ParseJson(text);
  if (!json.ok()) return 0;
  Decode<RuleTarget>(*json);
  Decode<Rule>(*json);
  Decode<Alert>(*json);
  Decode<MonitorHost>(*json);
  Decode<UserInfo>(*json);
  Decode<AlertTime>(*json);
  Decode<HostListsResponse>(*json);
  Decode<BatchesResponse>(*json);
  Decode<BatchListsResponse>(*json);
  Decode<MonitorOptResponse>(*json);
  Decode<MonitorOptRequest>(*json);
  Decode<HostIdList>(*json);
  return 0;
}
