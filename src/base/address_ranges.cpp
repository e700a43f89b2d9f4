/*
 * Turns address texts into byte arrays with a family flag and tests them against a list of
 * prefixes. Parse and Contains both go through ReadAddress, so a range and a tested address are
 * normalised alike before PrefixMatches compares their leading bits. An IPv4 address fills the
 * first four bytes and leaves the rest zero.
 */
#include "base/address_ranges.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace qpm::base {
namespace {

struct Address {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};
};

std::optional<Address> ReadAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    return a;
  }
  a.v4 = false;
  return a;
}

// Compares whole bytes, then the leftover high bits under a mask: 12 bits mean one byte and the
// mask 0xf0. Returning when nothing is left over also keeps 128 bits from indexing a[16], past the
// end.
bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

// inet_pton reads up to the first NUL, which would let "10.0.0.1\0..." pass.
bool IsIpAddress(const std::string& text) {
  return text.find('\0') == std::string::npos && ReadAddress(text).has_value();
}

bool IsIpv4Address(const std::string& text) {
  in_addr addr;
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

Result<AddressRanges> AddressRanges::Parse(const std::string& text) {
  AddressRanges out;
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  for (const std::string& part : SplitKeepingEmpty(spaced, ' ')) {
    const std::string entry = Trim(part);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    std::optional<Address> address = ReadAddress(entry.substr(0, slash));
    if (!address) return InvalidInputError("address range \"" + entry + "\": not an address");
    Range range{address->v4, address->bytes, address->v4 ? 32 : 128};
    if (slash != std::string::npos) {
      Result<int64_t> bits = ParseInt64(entry.substr(slash + 1));
      const int most = address->v4 ? 32 : 128;
      if (!bits.ok() || *bits < 0 || *bits > most) {
        return InvalidInputError("address range \"" + entry + "\": the prefix length must be 0 to " +
                                 std::to_string(most));
      }
      range.bits = static_cast<int>(*bits);
    }
    out.ranges_.push_back(range);
  }
  return out;
}

bool AddressRanges::Contains(const std::string& text) const {
  std::optional<Address> address = ReadAddress(text);
  if (!address) return false;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    return r.v4 == address->v4 && PrefixMatches(r.bytes, address->bytes, r.bits);
  });
}

}  // namespace qpm::base
