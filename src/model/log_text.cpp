/*
 * Blanks secrets in a parsed copy of the body and writes that copy out again, so the logged text
 * is the re-encoded JSON and not the caller's bytes. The depth check comes before the parse, and
 * failing either one yields the size text.
 */
#include "model/log_text.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "model/json_read.h"
#include "model/records.h"

namespace qpm::model {
namespace {

// Matches anywhere in the key, so "tokenCount" is blanked as well.
bool NamesASecret(const std::string& key) {
  const std::string lower = base::ToLowerAscii(key);
  return lower.find("token") != std::string::npos || lower.find("password") != std::string::npos;
}

}  // namespace

std::string BodyForLog(const std::string& body) {
  auto size_only = [&body] { return fmt::format("<{} bytes that are not JSON>", body.size()); };
  if (!CheckJsonDepth(body).ok()) return size_only();
  OrderedJson json;
  try {
    json = OrderedJson::parse(body);
  } catch (const OrderedJson::exception&) {
    return size_only();
  }
  // Walked with a list of its own, not by recursion; the depth is bounded above anyway.
  std::vector<OrderedJson*> pending{&json};
  // The pointers stay valid because the loop replaces values but never adds or removes any.
  while (!pending.empty()) {
    OrderedJson* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto& [key, member] : value->items()) {
        if (NamesASecret(key)) {
          // Replaces the whole value, even an object or a list, and does not queue it, so nothing
          // beneath a secret key is written.
          member = "";
        } else if (member.is_structured()) {
          pending.push_back(&member);
        }
      }
    } else if (value->is_array()) {
      for (auto& element : *value) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
  return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace qpm::model
