// The short names the server's own .cpp files give Boost.Asio and Boost.Beast. Internal to
// src/http, like the other headers that bring in Boost: public headers never include it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qpm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace qpm::http
