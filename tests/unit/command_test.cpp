#include "utils/command.h"

#include <gtest/gtest.h>

#include "utils/local_ip.h"

namespace qpm::utils {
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
}  // namespace qpm::utils
