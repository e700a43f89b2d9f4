// Shell commands with an English UTF-8 locale.
#pragma once

#include <string>

#include "utils/error.h"

namespace qpm::utils {

struct CommandResult {
  int exit_code = -1;     // -1 when the command could not run or ended by a signal
  std::string stdout_text;  // trailing line feeds removed
  std::string stderr_text;  // trailing line feeds removed
  Status err;             // kInternal, only when the command could not be run or waited for
};

// Runs `command` through /bin/bash -c. Both output streams are read at the same time, so a
// command that fills one of them never stalls. A command that runs and fails is not an error:
// its exit code and standard error tell it.
CommandResult RunCommand(const std::string& command);

}  // namespace qpm::utils
