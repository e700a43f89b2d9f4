// The shell command lines that every chosen host runs to install, update or remove the metrics
// agent. The scripts come from the management web server over HTTPS with its certificate
// verified, and each step runs only when the one before it succeeded, so a script runs only
// right after its own download.
#pragma once

#include <string>
#include <string_view>

#include "model/platform.h"

namespace qpm::service {

inline constexpr const char* kAgentInstall = "1";
inline constexpr const char* kAgentRemove = "2";
inline constexpr const char* kAgentUpdate = "3";

// A host name, an IPv4 address or a bracketed IPv6 address, optionally followed by ":" and a
// port: the only web addresses a command may name.
bool IsValidWebAddress(std::string_view address);

// The commands for a web address that IsValidWebAddress accepts.
std::string InstallCommand(const std::string& web_address);
std::string UpdateCommand(const std::string& web_address);
std::string RemoveCommand(const std::string& web_address);

// A script-run request for the log: its fields in braces, the token left out.
std::string RequestForLog(const model::MonitorOptRequest& request);

}  // namespace qpm::service
