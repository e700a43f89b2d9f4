#pragma once

#include <string>

namespace qpm::base {

// A random (version 4) UUID in canonical lower-case 36-character form.
std::string NewUUID();

}  // namespace qpm::base
