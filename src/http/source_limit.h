// How many connections each client address holds at once. One client that opens thousands of
// slow connections would otherwise take every place the server has, and every other client (the
// health probe included) would get a 503 until it let go; past its own share, its next
// connection is closed as soon as it is accepted. Internal to src/http: it brings in Boost.Asio.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace qpm::http {

class SourceLimit {
 public:
  // One connection's place among its address's; given back when destroyed or released.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept { *this = std::move(other); }
    Place& operator=(Place&& other) noexcept;
    ~Place() { Release(); }
    void Release();

   private:
    friend class SourceLimit;
    SourceLimit* limit_ = nullptr;
    boost::asio::ip::address address_;
  };

  // `per_source` 0: no limit. `unlimited`: the addresses (as text) never limited; none: all are.
  SourceLimit(size_t per_source, std::function<bool(const std::string&)> unlimited);

  // Takes a place for a connection from `address` into `place`; false when the address already
  // holds `per_source` connections and is not unlimited. The limit must outlive its places.
  bool TryTake(const boost::asio::ip::address& address, Place& place);

 private:
  void GiveBack(const boost::asio::ip::address& address);

  const size_t per_source_;
  const std::function<bool(const std::string&)> unlimited_;
  std::mutex mu_;
  std::map<boost::asio::ip::address, size_t> held_;  // addresses with connections open
};

}  // namespace qpm::http
