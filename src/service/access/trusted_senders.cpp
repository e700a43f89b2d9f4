/*
 * Decides from a sender's address whether its call is accepted, trying the configured networks
 * before the registry. Trusts brings the address to one plain form, checks it with InNetworks and
 * then asks Registered for each trusted service until one lists it. Registered keeps the last
 * answer per service in known_, and its `asking` flag keeps a second caller from starting the same
 * request while mu_ is released. Addresses are compared as text there, so both sides must go
 * through Plain and to_string.
 */
#include "service/access/trusted_senders.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "base/blocking.h"
#include "base/text.h"
#include "logger/logger.h"

namespace qpm::service {
namespace ip = boost::asio::ip;

namespace {

constexpr auto kMinimumAskInterval = std::chrono::seconds(1);

// An IPv4 address in IPv6 form (::ffff:a.b.c.d, as a dual-stack socket shows it) as IPv4.
ip::address Plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

// An empty list gives no networks, and the first bad entry fails the whole text, so a partial
// result is never returned.
Result<TrustedNetworks> ParseTrustedNetworks(const std::string& text) {
  TrustedNetworks out;
  for (const std::string& entry : base::SplitList(text)) {
    boost::system::error_code ec;
    const size_t slash = entry.find('/');
    // Without a slash, substr(0, npos) takes the whole entry and the full length of 32 or 128 bits
    // stands.
    const ip::address address = ip::make_address(entry.substr(0, slash), ec);
    if (ec) return InvalidInputError("trusted network \"" + entry + "\": not an address");
    int bits = address.is_v4() ? 32 : 128;
    if (slash != std::string::npos) {
      Result<int64_t> parsed = base::ParseInt64(entry.substr(slash + 1));
      if (!parsed.ok() || *parsed < 0 || *parsed > bits) {
        return InvalidInputError("trusted network \"" + entry + "\": the prefix length must be 0 to " +
                                 std::to_string(bits));
      }
      bits = static_cast<int>(*parsed);
    }
    if (address.is_v4()) {
      out.v4.push_back(ip::make_network_v4(address.to_v4(), bits).canonical());
    } else {
      out.v6.push_back(ip::make_network_v6(address.to_v6(), bits).canonical());
    }
  }
  return out;
}

TrustedSenders::TrustedSenders(std::shared_ptr<nacos::Naming> naming, TrustedSenderSettings settings)
    : naming_(std::move(naming)), settings_(std::move(settings)) {}

bool TrustedSenders::InNetworks(const ip::address& a) const {
  if (a.is_v4()) {
    // The address becomes a /32 network to be compared with the others. is_subnet_of holds only
    // for a strictly longer prefix, so a configured /32 is matched by the equality test instead.
    const ip::network_v4 one(a.to_v4(), 32);
    return std::any_of(settings_.networks.v4.begin(), settings_.networks.v4.end(),
                       [&](const ip::network_v4& n) { return one == n || one.is_subnet_of(n); });
  }
  const ip::network_v6 one(a.to_v6(), 128);
  return std::any_of(settings_.networks.v6.begin(), settings_.networks.v6.end(),
                     [&](const ip::network_v6& n) { return one == n || one.is_subnet_of(n); });
}

bool TrustedSenders::InTrustedNetwork(const std::string& address) const {
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(address, ec);
  return !ec && InNetworks(Plain(parsed));
}

// Answers from known_ when it can, otherwise asks the registry. With a reuse time of 5 s, a listed
// address is accepted at age 3 s without a request, and at 6 s the registry is asked again. An
// unlisted address is refused at 0.5 s from the kept answer, but causes a new request at 1.2 s.
bool TrustedSenders::Registered(const std::string& service, const std::string& address) {
  auto listed = [&address](const Known& known) {
    return std::find(known.addresses.begin(), known.addresses.end(), address) != known.addresses.end();
  };
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    Known& known = known_[service];
    const auto age = now - known.asked_at;
    if (age < settings_.registry_reuse && listed(known)) return true;
    // While another caller asks, or shortly after the last answer, that answer stands.
    if (known.asking || !naming_ || (known.asked_at != std::chrono::steady_clock::time_point{} && age < kMinimumAskInterval)) {
      return listed(known);
    }
    known.asking = true;
  }
  // mu_ is not held during the request, so other callers can still be answered from known_.
  Result<std::vector<nacos::Instance>> instances = [&] {
    base::BlockingScope asking;
    return naming_->SelectInstances(service, true);
  }();
  std::lock_guard<std::mutex> lock(mu_);
  Known& known = known_[service];
  known.asking = false;
  // Set after a failure too, so an unreachable registry is also asked no more than once per
  // interval. `now` was read before the request, so the age includes its duration.
  known.asked_at = now;
  if (!instances.ok()) {
    logger::Error("trusted senders: the registry did not list {}: {}", service, instances.status());
    return listed(known);  // the last answer still counts while the registry is away
  }
  known.addresses.clear();
  for (const nacos::Instance& instance : *instances) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(instance.ip, ec);
    known.addresses.push_back(ec ? instance.ip : Plain(a).to_string());
  }
  return listed(known);
}

bool TrustedSenders::Trusts(const std::string& address) {
  if (!settings_.check) return true;
  boost::system::error_code ec;
  const ip::address a = Plain(ip::make_address(address, ec));
  if (ec) return false;  // not an address the connection could show
  if (InNetworks(a)) return true;
  const std::string plain = a.to_string();
  for (const std::string& service : settings_.registry_services) {
    if (Registered(service, plain)) return true;
  }
  return false;
}

}  // namespace qpm::service
