/*
 * Converts between bytes and padded base64 text. The decoder collects one group of four characters
 * at a time through a reverse lookup table, appends that group's bytes only once it is complete,
 * and stops at the first fault with its input position. The encoder takes three bytes at a time
 * and pads what remains.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qpm::base {
namespace {

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks a character outside the alphabet, which is why the entries are signed.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

Status Fault(size_t at) { return InvalidInputError(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

Base64Decoded DecodeBase64(std::string_view text) {
  Base64Decoded out;
  out.bytes.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (true) {
    // One group: up to four symbols, line ends skipped, "=" only as its last one or two.
    uint32_t acc = 0;
    int symbols = 0, pads = 0;
    size_t group_start = i;
    while (symbols + pads < 4 && i < text.size()) {
      char ch = text[i];
      if (ch == '\r' || ch == '\n') {
        ++i;
        continue;
      }
      // Moves past leading line ends, so a group cut short is reported at its first character:
      // "TWFu\nTQ" faults at byte 5.
      if (symbols + pads == 0) group_start = i;
      if (ch == '=') {
        // One symbol carries only 6 bits, less than a byte, so padding needs at least two before
        // it.
        if (symbols < 2) {
          out.err = Fault(i);
          return out;
        }
        ++pads;
      } else {
        int8_t v = kTable[static_cast<unsigned char>(ch)];
        if (v < 0 || pads > 0) {
          out.err = Fault(i);
          return out;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        ++symbols;
      }
      ++i;
    }
    if (symbols + pads == 0) return out;  // the end, between groups
    if (symbols + pads < 4) {
      out.err = Fault(group_start);
      return out;
    }
    // Padding counts as zero bits, which puts the bytes at their usual places in the 24-bit value:
    // "TQ==" gives 0x4d0000, of which only the first byte, "M", is kept.
    acc <<= 6 * pads;
    out.bytes.push_back(static_cast<char>((acc >> 16) & 0xff));
    if (symbols > 2) out.bytes.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (symbols > 3) out.bytes.push_back(static_cast<char>(acc & 0xff));
    if (pads > 0) {
      // Nothing but line ends may follow the padding.
      while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
      if (i < text.size()) out.err = Fault(i);
      return out;
    }
  }
}

}  // namespace qpm::base

namespace qpm::base {

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qpm::base
