/*
 * Turns an errno value into message text that starts with a lower-case letter.
 */
#include "utils/error.h"

#include <cctype>
#include <cstring>

namespace qpm {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace qpm
