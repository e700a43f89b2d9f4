// The session of one accepted connection. Internal to src/http: it brings in Boost.Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/server_impl.h"

namespace qpm::http {

// Serves the connection until it closes, holding its place among its address's connections;
// the session keeps itself alive meanwhile. Throws what setting up the socket throws.
void StartSession(boost::asio::ip::tcp::socket socket, SourceLimit::Place place, Server::Impl& server);

}  // namespace qpm::http
