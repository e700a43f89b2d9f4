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
  EXPECT_EQ(list[0].Name, "eth0");
  EXPECT_EQ(list[0].Mac, "02:42:ac:11:00:02");
  EXPECT_EQ(list[0].Ipv4, "172.17.0.2");
  EXPECT_EQ(list[1].Name, "wlan0");
  EXPECT_EQ(list[1].Ipv4, "");
  EXPECT_TRUE(ParseNetInterfaces("").empty());
}

TEST(NetInterfaces, ListsNoVirtualInterface) {
  Result<std::vector<NetInterface>> list = GetNetInterface();
  ASSERT_TRUE(list.ok());
  for (const auto& i : *list) EXPECT_NE(i.Name, "lo");
}

}  // namespace
}  // namespace qpm::base
