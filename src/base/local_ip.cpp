/*
 * Finds the host's interfaces, its first IPv4 address and its name. GetNetInterface runs a shell
 * script and hands its output to ParseNetInterfaces, while the other two ask the C library and
 * need no shell. The script leaves out virtual devices and FirstNonLoopbackIPv4 does not, so their
 * addresses may differ.
 */
#include "base/local_ip.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <sstream>

#include "base/command.h"

namespace qpm::base {
namespace {

// For each entry of /sys/class/net that is not under /devices/virtual: name, hardware address
// and first IPv4 address, comma separated.
constexpr const char* kInterfaceScript =
    "export LANG=en_US.utf-8; "
    "for name in $(ls -l /sys/class/net/ | tail -n +2 | grep -v /devices/virtual | awk '{print $9}'); do "
    "if [ -d /sys/class/net/$name ]; then "
    "mac=$(cat /sys/class/net/$name/address); "
    "ip=$(ip -4 addr show dev $name 2>/dev/null | grep -oE 'inet [0-9]+(\\.[0-9]+){3}' | head -n 1 | cut -d' ' -f2); "
    "echo \"$name,$mac,$ip\"; "
    "fi; done";

}  // namespace

std::vector<NetInterface> ParseNetInterfaces(const std::string& output) {
  std::vector<NetInterface> list;
  std::istringstream lines(base::Trim(output));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ',')) fields.push_back(field);
    // getline yields no field after a final comma: "eth0,aa:bb," gives only two. The empty third
    // is added here, so an interface without an address is kept.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    if (fields.size() < 3) continue;
    list.push_back(NetInterface{fields[0], fields[1], fields[2]});
  }
  return list;
}

Result<std::vector<NetInterface>> GetNetInterface() {
  CommandResult run = RunCommand(kInterfaceScript);
  // Only a command that could not run or finish is an error here; the exit code is not consulted.
  if (!run.err.ok()) return run.err;
  return ParseNetInterfaces(run.stdout_text);
}

std::string FirstNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  // The list belongs to getifaddrs; the address has been copied into a string by now.
  freeifaddrs(list);
  return found;
}

std::string MachineHostName() {
  // Zeroed and offered one byte short, so that even a truncated name ends in a NUL.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace qpm::base
