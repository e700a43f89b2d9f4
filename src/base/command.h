// Shell commands with an English UTF-8 locale.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/status.h"

namespace qpm::base {

struct CommandOptions {
  // How long the command may run; then it and every process it started are killed.
  std::chrono::milliseconds deadline{60000};
  // Bytes kept of each output stream; the rest is read and dropped.
  size_t max_output_bytes = 4u << 20;
};

struct CommandResult {
  int exit_code = -1;     // -1 when the command could not run, ended by a signal or was killed
  std::string stdout_text;  // trailing line feeds removed
  std::string stderr_text;  // trailing line feeds removed
  bool stdout_capped = false;  // the stream was longer than max_output_bytes: the text is its start
  bool stderr_capped = false;
  // kInternal when the command could not be run or waited for; kUnavailable when it overran
  // its deadline: "command did not finish within 1s and was killed" (the texts then hold what
  // it wrote until then).
  Status err;
};

// Runs `command` through /bin/bash -c in a process group of its own. Both output streams are
// read at the same time, so a command that fills one of them never stalls. A command that runs
// and fails is not an error: its exit code and standard error tell it.
CommandResult RunCommand(const std::string& command, const CommandOptions& options = {});

// The text as one word of a shell command, whatever it holds: 'it'\''s'.
std::string ShellQuote(const std::string& text);

}  // namespace qpm::base
