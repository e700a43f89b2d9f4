/*
 * Builds the shell lines that install, update or remove the metrics agent, and checks the web
 * address they are built around. The builders paste that address unquoted into the download URL,
 * and for install and update also into the script's arguments, without checking it themselves.
 * IsValidWebAddress must therefore have accepted it first; it splits off brackets and port and
 * leaves the parts to the small predicates.
 */
#include "service/hosts/agent_commands.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/address_ranges.h"
#include "base/text.h"


namespace qpm::service {
namespace {

constexpr const char* kAgentDir = "/opt/quor-plugin-monitor/";
constexpr const char* kRemoveScript = "remove_node_exporter.sh";

// Fails on HTTP errors, refuses anything but HTTPS (redirects included) and verifies the
// server's certificate, as curl does unless told otherwise.
std::string Download(const std::string& web_address, const char* script, const std::string& target) {
  return fmt::format("curl -fsS --proto =https -o {} https://{}/tamex-manager/monitor/scripts/{}", target,
                     web_address, script);
}

// Empty text is refused, which also turns down an address that ends in a bare colon.
bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Covers ASCII only and does not depend on the locale, as std::isalnum does.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHostLabel(std::string_view label) {
  // The empty test must come first, since front and back are undefined on an empty view. Testing
  // both ends bars "-a" and "a-" while "a-b" passes.
  if (label.empty() || label.size() > 63 || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

// A DNS name; one whose last label is numeric must be an IPv4 address.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row or a dot at the end leave an empty label, so "a..b" and "a.b." fail here.
    if (!IsHostLabel(label)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !IsDigits(last) || base::IsIpv4Address(std::string(name));
}

bool IsPort(std::string_view port) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow; "70000" then
  // fails the range test.
  if (!IsDigits(port) || port.size() > 5) return false;
  int64_t value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

}  // namespace

bool IsValidWebAddress(std::string_view address) {
  std::string_view host = address;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    in6_addr addr;
    if (inet_pton(AF_INET6, std::string(address.substr(1, close - 1)).c_str(), &addr) != 1) return false;
    std::string_view rest = address.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsPort(rest.substr(1)));
  }
  // An IPv6 address without brackets fails here: "fe80::1" is cut at its first colon, and ":1" is
  // no port.
  if (size_t colon = address.find(':'); colon != std::string_view::npos) {
    if (!IsPort(address.substr(colon + 1))) return false;
    host = address.substr(0, colon);
  }
  return IsHostName(host);
}

std::string InstallCommand(const std::string& web_address) {
  const std::string kept_remover = std::string(kAgentDir) + kRemoveScript;
  // The removal script is stored and made executable before the install script is even fetched, so
  // no install runs without it in place.
  return fmt::format("mkdir -p {0} && cd {0} && {1} && chmod 744 {2} && cd /tmp && {3} && sh /tmp/install_node_exporter.sh {4}",
                     kAgentDir, Download(web_address, kRemoveScript, kept_remover), kept_remover,
                     Download(web_address, "install_node_exporter.sh", "/tmp/install_node_exporter.sh"), web_address);
}

std::string UpdateCommand(const std::string& web_address) {
  return fmt::format("cd /tmp && {} && sh /tmp/update_node_exporter.sh {}",
                     Download(web_address, "update_node_exporter.sh", "/tmp/update_node_exporter.sh"), web_address);
}

// Runs a freshly fetched copy in /tmp, not the one InstallCommand keeps, and passes the script no
// address.
std::string RemoveCommand(const std::string& web_address) {
  return fmt::format("cd /tmp && {} && sh /tmp/remove_node_exporter.sh",
                     Download(web_address, kRemoveScript, "/tmp/remove_node_exporter.sh"));
}

std::string RequestForLog(const model::MonitorOptRequest& r) {
  return fmt::format("{{ {} {} {} {} {} {}}}", r.timeout, r.web_ip, r.type, r.task_id, base::JoinPlain(r.host_ids),
                     r.command);
}

}  // namespace qpm::service
