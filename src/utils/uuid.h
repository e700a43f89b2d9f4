#pragma once

#include <string>

namespace qpm::utils {

// A random (version 4) UUID in canonical lower-case 36-character form.
std::string NewUUID();

}  // namespace qpm::utils
