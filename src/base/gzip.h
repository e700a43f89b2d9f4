// The gzip form of a text, for answers served compressed to clients that ask for it.
#pragma once

#include <string>
#include <string_view>

namespace qpm::base {

// The whole text as one gzip member (RFC 1952) at the default level.
std::string Gzip(std::string_view text);

// Whether an Accept-Encoding header value takes gzip: a "gzip" (or "*") entry whose q is not 0.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace qpm::base
