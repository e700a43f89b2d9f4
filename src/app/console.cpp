/*
 * Writes by length, so the text needs no terminating null.
 */
#include "app/console.h"

#include <cstdio>

namespace qpm::app {

void PrintToConsole(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qpm::app
