/*
 * Draws a random UUID from libuuid and returns its text.
 */
#include "utils/uuid.h"

#include <uuid/uuid.h>

namespace qpm::utils {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace qpm::utils
