#include "http/source_limit.h"

namespace qpm::http {
namespace ip = boost::asio::ip;

namespace {

// An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d; it is the same client.
ip::address Plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

SourceLimit::Place& SourceLimit::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    limit_ = other.limit_;
    address_ = other.address_;
    other.limit_ = nullptr;
  }
  return *this;
}

void SourceLimit::Place::Release() {
  if (limit_) limit_->GiveBack(address_);
  limit_ = nullptr;
}

SourceLimit::SourceLimit(size_t per_source, std::function<bool(const std::string&)> unlimited)
    : per_source_(per_source), unlimited_(std::move(unlimited)) {}

bool SourceLimit::TryTake(const ip::address& address, Place& place) {
  place.Release();
  if (per_source_ == 0) return true;
  const ip::address plain = Plain(address);
  std::lock_guard<std::mutex> lock(mu_);
  size_t& held = held_[plain];
  // Only an address at its limit is asked about: the common case costs a map step.
  if (held >= per_source_ && !(unlimited_ && unlimited_(plain.to_string()))) return false;
  ++held;
  place.limit_ = this;
  place.address_ = plain;
  return true;
}

void SourceLimit::GiveBack(const ip::address& address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace qpm::http
