// Who may send the calls that no user makes: the hosts service's callbacks (script results,
// departed hosts) and the other instances' notices. A sender is trusted when its address is in
// one of the configured networks, or is the address of a healthy instance that the registry
// lists under one of the trusted service names (the hosts service's, this service's own). The
// registry's answers are kept for a short while; an address not found in them asks the registry
// again, at most once per second per service and one caller at a time, so that a new instance is
// trusted at once and strangers cannot make every request a registry call.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/status.h"
#include "base/text.h"
#include "clients/hosts_service.h"
#include "nacos/naming.h"

namespace qpm::service {

struct TrustedNetworks {
  std::vector<boost::asio::ip::network_v4> v4;
  std::vector<boost::asio::ip::network_v6> v6;
};

// "127.0.0.1/32, ::1/128": networks separated by commas or spaces; an address without a prefix
// length is that address alone. Fails with the first entry that does not parse (kInvalidInput).
Result<TrustedNetworks> ParseTrustedNetworks(const std::string& text);

// The loopback addresses themselves, not all of 127.0.0.0/8.
inline constexpr const char* kDefaultTrustedNetworks = "127.0.0.1/32, ::1/128";

// Who may send the hosts service's callbacks and the peers' notices: keys of the section
// http_server of config.yaml.
struct TrustedSenderSettings {
  bool check = true;  // off: every sender is trusted (a proxy in front hides the addresses)
  TrustedNetworks networks = ParseTrustedNetworks(kDefaultTrustedNetworks).value();
  // Their healthy instances' addresses are trusted (app/ adds this service's own name).
  std::vector<std::string> registry_services{clients::kGatewayService};
  std::chrono::milliseconds registry_reuse{std::chrono::seconds(5)};

  template <typename V>
  void Visit(V& v) {
    v.Switch("check_senders", check);
    v.Parsed("trusted_networks", networks, ParseTrustedNetworks, kDefaultTrustedNetworks);
    v.Parsed("trusted_services", registry_services, ListOfNames, clients::kGatewayService);
    v.Duration("sender_registry_reuse", registry_reuse);
  }
  // Names separated by commas or blanks.
  static Result<std::vector<std::string>> ListOfNames(const std::string& text) { return base::SplitList(text); }
};

class TrustedSenders {
 public:
  TrustedSenders(std::shared_ptr<nacos::Naming> naming, TrustedSenderSettings settings);

  bool Checks() const { return settings_.check; }
  // Whether the address (as text) is in one of the trusted networks; the registry is not asked.
  bool InTrustedNetwork(const std::string& address) const;
  // Whether a call from this address (as the connection shows it) is trusted.
  bool Trusts(const std::string& address);

 private:
  struct Known {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point asked_at{};
    bool asking = false;
  };
  bool InNetworks(const boost::asio::ip::address& address) const;
  bool Registered(const std::string& service, const std::string& address);

  std::shared_ptr<nacos::Naming> naming_;
  const TrustedSenderSettings settings_;
  std::mutex mu_;  // guards known_; one caller at a time asks the registry, without holding it
  std::map<std::string, Known> known_;
};

}  // namespace qpm::service
