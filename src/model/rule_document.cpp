#include "model/rule_document.h"

#include <cstdint>

namespace qpm::model {
namespace {

// The document has one fixed shape, so it is written straight into one string: a general YAML
// writer spent most of a rewrite's time at thousands of rules. Values are always double-quoted,
// so every value reads back as the text it was, and they are escaped exactly as the file has
// always been written (the start-up comparison with the store reads the old file's bytes):
// UTF-8 as it is; quote, backslash and the C escapes \b \t \n \f \r by name; other control
// characters, U+0080 to U+00A0 and the byte order mark as \xNN or \uNNNN; bytes that are not
// UTF-8, surrogates, code points past U+10FFFF and the non-characters as U+FFFD.

constexpr uint32_t kReplacement = 0xFFFD;

// How many bytes the sequence that starts with this byte claims (0 for a byte that cannot start one).
int ClaimedLength(unsigned char lead) {
  switch (lead >> 4) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: return 1;
    case 12: case 13: return 2;
    case 14: return 3;
    case 15: return 4;
    default: return 0;
  }
}

// Decodes the code point at `at` and moves past it. A sequence cut short by a byte that does
// not continue it ends before that byte, which is read again as the start of the next.
uint32_t NextCodePoint(const std::string& text, size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  int length = ClaimedLength(lead);
  ++at;
  if (length == 0) return kReplacement;
  if (length == 1) return lead;
  uint32_t code = lead & ~(0xFFu << (7 - length)) & 0xFF;
  for (int left = length - 1; left > 0; --left, ++at) {
    if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return kReplacement;
    code = (code << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code & 0xFFFE) == 0xFFFE ||
      (code >= 0xFDD0 && code <= 0xFDEF)) {
    return kReplacement;
  }
  return code;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void AppendEscape(std::string& out, uint32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  int digits = code < 0xFF ? 2 : code < 0xFFFF ? 4 : 8;
  out += '\\';
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (; digits > 0; --digits) out += kHex[(code >> (4 * (digits - 1))) & 0xF];
}

// Whether the bytes can be copied as they are: printable ASCII without quote or backslash. The
// common value takes this path; any other byte goes through the decoder.
bool IsPlainByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void AppendQuoted(std::string& out, const std::string& value) {
  out += '"';
  size_t at = 0;
  while (at < value.size()) {
    size_t run = at;
    while (run < value.size() && IsPlainByte(static_cast<unsigned char>(value[run]))) ++run;
    out.append(value, at, run - at);
    at = run;
    if (at == value.size()) break;
    const uint32_t code = NextCodePoint(value, at);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (code < 0x20 || (code >= 0x80 && code <= 0xA0) || code == 0xFEFF) {
          AppendEscape(out, code);
        } else {
          AppendUtf8(out, code);
        }
    }
  }
  out += '"';
}

void AppendPair(std::string& out, const char* indented_key, const std::string& value) {
  out += indented_key;
  AppendQuoted(out, value);
  out += '\n';
}

void AppendRule(std::string& out, const AlertRule& rule) {
  AppendPair(out, "      - alert: ", rule.AlertName);
  AppendPair(out, "        expr: ", rule.Expression);
  AppendPair(out, "        for: ", rule.ForDuration);
  out += "        labels:\n";
  AppendPair(out, "          severity: ", rule.Severity);
  AppendPair(out, "          metric: ", rule.Metric);
  out += "        annotations:\n";
  AppendPair(out, "          description: ", rule.Description);
  AppendPair(out, "          summary: ", rule.Summary);
}

}  // namespace

std::string ToYaml(const AlertYaml& document) {
  if (document.Groups.empty()) return "groups: []\n";
  size_t size = 16;
  for (const Alerts& group : document.Groups) {
    size += 32 + group.RuleName.size();
    for (const AlertRule& rule : group.AlertRules) {
      size += 200 + rule.AlertName.size() + rule.Expression.size() + rule.ForDuration.size() + rule.Severity.size() +
              rule.Metric.size() + rule.Description.size() + rule.Summary.size();
    }
  }
  std::string out;
  out.reserve(size + size / 8);  // room for a few escapes
  out += "groups:\n";
  for (const Alerts& group : document.Groups) {
    AppendPair(out, "  - name: ", group.RuleName);
    if (group.AlertRules.empty()) {
      out += "    rules: []\n";
      continue;
    }
    out += "    rules:\n";
    for (const AlertRule& rule : group.AlertRules) AppendRule(out, rule);
  }
  return out;
}

}  // namespace qpm::model
