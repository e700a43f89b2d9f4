#include "base/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/local_ip.h"

namespace qpm::base {
namespace {

TEST(RunCommand, ReturnsExitCodeAndBothStreams) {
  struct Case {
    const char* command;
    int exit_code;
    const char* out;
    const char* err;
    const char* printed;  // the line written to standard output for a failed command
  } cases[] = {
      {"printf 'a\\n\\n'", 0, "a", "", ""},
      {"exit 3", 3, "", "", "exit status 3\n"},
      {"echo out; echo err >&2; exit 1", 1, "out", "err", "exit status 1\n"},
      {"printf 'x \\n'", 0, "x ", "", ""},
      {"kill -KILL $$", -1, "", "", "signal: killed\n"},
      {"echo $LANG", 0, "en_US.utf8", "", ""},
      {"cat", 0, "", "", ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    CommandResult r = RunCommand(c.command);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.err.ok()) << c.command;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.stdout_text, c.out) << c.command;
    EXPECT_EQ(r.stderr_text, c.err) << c.command;
    EXPECT_EQ(printed, c.printed) << c.command;
  }
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotStall) {
  // 4 MiB on standard error while standard output is still open would fill a pipe that
  // nobody reads.
  CommandResult r = RunCommand("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 3145728 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text.size(), 4194304u);
  EXPECT_EQ(r.stdout_text.size(), 3145728u);
  EXPECT_EQ(r.stdout_text.find_first_not_of('o'), std::string::npos);
}

// Whether the process has ended: no longer listed, or a zombie waiting for its new parent.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.compare(paren + 1, 3, " Z ") == 0;
}

TEST(RunCommand, ACommandThatOverrunsItsDeadlineIsKilledWithEverythingItStarted) {
  CommandOptions options;
  options.deadline = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  // The background sleep is a second process of the command; it prints its pid first.
  CommandResult r = RunCommand("sleep 30 & echo $!; sleep 30", options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(r.err, UnavailableError("command did not finish within 1s and was killed"));
  EXPECT_EQ(r.exit_code, -1);
  pid_t background = static_cast<pid_t>(std::stol(r.stdout_text.empty() ? "0" : r.stdout_text));
  ASSERT_GT(background, 0) << r.stdout_text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Ended(background) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Ended(background)) << "pid " << background << " is still running";
}

TEST(RunCommand, OutputBeyondTheCapIsDroppedAndReported) {
  CommandOptions options;
  options.max_output_bytes = 1 << 20;
  struct Case {
    const char* command;
    size_t out_size, err_size;
    bool out_capped, err_capped;
  } cases[] = {
      {"head -c 10M /dev/zero", 1 << 20, 0, true, false},
      {"head -c 10M /dev/zero >&2; echo done", 4, 1 << 20, false, true},
      {"head -c 1M /dev/zero; head -c 3M /dev/zero >&2", 1 << 20, 1 << 20, false, true},
  };
  for (const auto& c : cases) {
    CommandResult r = RunCommand(c.command, options);
    EXPECT_TRUE(r.err.ok()) << c.command << ": " << r.err.message();
    EXPECT_EQ(r.exit_code, 0) << c.command;  // the command was not held up
    EXPECT_EQ(r.stdout_text.size(), c.out_size) << c.command;
    EXPECT_EQ(r.stderr_text.size(), c.err_size) << c.command;
    EXPECT_EQ(r.stdout_capped, c.out_capped) << c.command;
    EXPECT_EQ(r.stderr_capped, c.err_capped) << c.command;
  }
}

TEST(NetInterfaces, ParsesScriptLinesAndSkipsBrokenOnes) {
  auto list = ParseNetInterfaces("\neth0,02:42:ac:11:00:02,172.17.0.2\nwlan0,aa:bb:cc:dd:ee:ff,\ngarbage\n\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "eth0");
  EXPECT_EQ(list[0].mac, "02:42:ac:11:00:02");
  EXPECT_EQ(list[0].ipv4, "172.17.0.2");
  EXPECT_EQ(list[1].name, "wlan0");
  EXPECT_EQ(list[1].ipv4, "");
  EXPECT_TRUE(ParseNetInterfaces("").empty());
}

// What GetNetInterface lists from inside a network and mount namespace of its own, once `script`
// has run there as root; `skipped` says why no such namespace could be had.
struct Listing {
  std::string skipped;
  std::string present;  // the names in /sys/class/net, each followed by a blank
  Result<std::vector<NetInterface>> listed = std::vector<NetInterface>{};
};

Listing ListInOwnNamespace(const std::string& script) {
  Listing out;
  // Namespaces belong to the thread that unshares them and to the commands it starts; they go
  // when the thread ends, with every interface made in them.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      out.skipped = "a network namespace of its own needs root (unshare failed with errno " + std::to_string(errno) + ")";
      return;
    }
    CommandResult set_up = RunCommand("set -e; mount --make-rprivate /; " + script);
    if (!set_up.err.ok() || set_up.exit_code != 0) {
      out.skipped = "the namespace could not be set up: " + set_up.stderr_text;
      return;
    }
    out.present = RunCommand("ls /sys/class/net | tr '\\n' ' '").stdout_text;
    out.listed = GetNetInterface();
  }).join();
  return out;
}

// The interfaces are real (veth pairs, a bridge), made in a network namespace of the test's own.
// The kernel places all of them under /devices/virtual, so a second listing gives /sys the layout
// of a machine where two of them are network cards on the PCI bus (a tmpfs in a mount namespace
// of the test's own), which is what the choice looks at; addresses still come from the kernel.
TEST(NetInterfaces, ListsOnlyInterfacesOfRealDevices) {
  struct Case {
    const char* name;
    const char* made;    // `ip link add NAME ...` arguments; nullptr: made with another
    const char* device;  // its place under /sys/devices in the second listing
    const char* mac;
    const char* ipv4;    // with its prefix length; empty: none
    bool listed;         // in the second listing
  } cases[] = {
      {"qpm-br0", "type bridge", "virtual/net/qpm-br0", "02:00:00:77:00:01", "10.77.0.1/24", false},
      {"qpm-veth0", "type veth peer name qpm-veth1", "virtual/net/qpm-veth0", "02:00:00:77:01:01", "10.77.1.1/24",
       false},
      {"qpm-veth1", nullptr, "virtual/net/qpm-veth1", "02:00:00:77:01:02", "10.77.1.2/24", false},
      {"qpm-eth0", "type veth peer name qpm-eth1", "pci0000:00/0000:00:09.0/net/qpm-eth0", "02:00:00:77:02:01",
       "10.77.2.1/24", true},
      {"qpm-eth1", nullptr, "pci0000:00/0000:00:0a.0/net/qpm-eth1", "02:00:00:77:03:01", "", true},
  };
  std::string make = "ip link set lo up; ";
  std::string layout = "mount -t tmpfs tmpfs /sys; mkdir -p /sys/class/net /sys/devices/virtual/net/lo; "
                       "echo 00:00:00:00:00:00 >/sys/devices/virtual/net/lo/address; "
                       "ln -s ../../devices/virtual/net/lo /sys/class/net/lo; ";
  std::vector<NetInterface> want;
  for (const Case& c : cases) {
    if (c.made) make += "ip link add " + std::string(c.name) + " " + c.made + "; ";
  }
  for (const Case& c : cases) {
    const std::string name = c.name, ipv4 = c.ipv4, device = std::string("/sys/devices/") + c.device;
    make += "ip link set dev " + name + " address " + c.mac + "; ";
    if (!ipv4.empty()) make += "ip addr add " + ipv4 + " dev " + name + "; ";
    make += "ip link set dev " + name + " up; ";
    layout += "mkdir -p " + device + "; echo " + c.mac + " >" + device + "/address; ln -s ../.." +
              device.substr(4) + " /sys/class/net/" + name + "; ";
    if (c.listed) want.push_back({name, c.mac, ipv4.substr(0, ipv4.find('/'))});
  }
  const std::string names = "lo qpm-br0 qpm-eth0 qpm-eth1 qpm-veth0 qpm-veth1 ";

  // The kernel's own view: every interface of the namespace is virtual, addresses or not.
  Listing kernel = ListInOwnNamespace(make + "mount -t sysfs sysfs /sys");
  if (!kernel.skipped.empty()) GTEST_SKIP() << kernel.skipped;
  ASSERT_EQ(kernel.present, names);
  ASSERT_TRUE(kernel.listed.ok()) << kernel.listed.status().message();
  EXPECT_TRUE(kernel.listed->empty()) << kernel.listed->size() << " listed, the first " << kernel.listed->front().name;

  Listing cards = ListInOwnNamespace(make + layout);
  ASSERT_TRUE(cards.skipped.empty()) << cards.skipped;
  ASSERT_EQ(cards.present, names);
  ASSERT_TRUE(cards.listed.ok()) << cards.listed.status().message();
  ASSERT_EQ(cards.listed->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*cards.listed)[i].name, want[i].name) << i;
    EXPECT_EQ((*cards.listed)[i].mac, want[i].mac) << want[i].name;
    EXPECT_EQ((*cards.listed)[i].ipv4, want[i].ipv4) << want[i].name;
  }
}

}  // namespace
}  // namespace qpm::base
