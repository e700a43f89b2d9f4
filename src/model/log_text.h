// Outside JSON written to the log: secrets blanked, cost bounded.
#pragma once

#include <string>

namespace qpm::model {

// The text of a JSON body for the log, with the value of every key that names a secret (one
// holding "token" or "password", in any case, at any depth: "AuthToken", "accessToken") blanked.
// A body that is not JSON, or nests deeper than the JSON limit, is written as its size only: it
// may hold a secret that cannot be found.
std::string BodyForLog(const std::string& body);

}  // namespace qpm::model
