// Address ranges written as "10.0.0.0/8, ::1/128" (commas or blanks between), and whether an
// address text falls in one. An IPv4 address written as IPv6 (::ffff:a.b.c.d) counts as IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::base {

// Whether the text is one IPv4 or IPv6 address, written as an address alone (no port, no
// brackets, no name).
bool IsIpAddress(const std::string& text);
// Whether the text is one IPv4 address in dotted form ("10.0.0.1"); an IPv6 text, even one that
// writes an IPv4 address (::ffff:10.0.0.1), is not.
bool IsIpv4Address(const std::string& text);

class AddressRanges {
 public:
  // Fails with `address range "<entry>": not an address` or `... the prefix length must be 0 to
  // <32 or 128>` (kInvalidInput). The empty text is no range.
  static Result<AddressRanges> Parse(const std::string& text);

  // False for a text that is not an address.
  bool Contains(const std::string& address) const;

 private:
  struct Range {
    bool v4 = true;
    std::array<uint8_t, 16> bytes{};
    int bits = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace qpm::base
