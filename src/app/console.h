// The one place where the service writes to standard output: the start-up texts an operator
// reads before logging is configured (and the lines the start-up must print in any case).
#pragma once

#include <string_view>

namespace qpm::app {

// Writes `text` as it is (no line end added) and flushes it.
void PrintToConsole(std::string_view text);

}  // namespace qpm::app
