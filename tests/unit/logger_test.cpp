/*
 * Exercises the process-wide logger from end to end: line formatting, level filtering, choice of
 * output, file rotation and use from several threads. FileConfig builds the settings,
 * ConfigureLogging applies them, and the tests read back what reached a file or a captured stream.
 * Logger state outlives a single test, so the fixture resets it before and after each one and
 * gives each test a directory of its own.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qpm::logger {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log reads like one without
// entries.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the rotation test sets the two limits. The concurrency test leaves them at 0 and relies on
// all its lines staying in one file.
config::RemoteConfig FileConfig(const fs::path& path, const std::string& level, uint64_t max_file = 0,
                                int64_t max_size = 0) {
  config::RemoteConfig c;
  c.log.level = level;
  c.log.driver = "file";
  c.log.path = path.string();
  c.log.max_file = max_file;
  c.log.max_size = max_size;
  return c;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's directories. The
    // directory is only named here, not created, so opening a log below it has to create the
    // parent.
    dir_ = fs::temp_directory_path() / ("qpm-log-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST(LineFormat, WritesTimeLevelAndMessageWithQuotingRules) {
  // Entries show local time, so the zone is pinned to UTC, and tzset makes the C library read TZ
  // again. Times are given in milliseconds since the epoch: 1700000000000 is 2023-11-14 22:13:20
  // UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatEntry(TimeLayout::Plain, 0, Level::Info, "log init"),
            "time=\"1970-01-01 00:00:00\" level=info msg=\"log init\"\n");
  EXPECT_EQ(FormatEntry(TimeLayout::Rfc3339, 1700000000000, Level::Warn, "x"),
            "time=\"2023-11-14T22:13:20Z\" level=warning msg=x\n");
  // A space, an equals sign, a quote, a backslash, a control byte or non-ASCII text puts the whole
  // value in quotes. An empty value is written as nothing, without quotes.
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain-text_1.2/a@b^c+d", "plain-text_1.2/a@b^c+d"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"告警", "\"告警\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"a\\b\tc", "\"a\\\\b\\tc\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},        // control characters
      {"bad \xff byte", "\"bad \\xff byte\""},  // not UTF-8
      {"\xe2\x80\xa8", "\"\\u2028\""},         // an invisible line separator
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
  // The environment is shared by the tests that follow in this process, so the pinned zone is
  // cleared.
  unsetenv("TZ");
  tzset();
}

TEST_F(LoggerTest, BeforeConfigurationInfoAndAboveGoToStandardErrorInTheDefaultFormat) {
  testing::internal::CaptureStderr();
  Debug("hidden");
  Info("shown {}", "here");
  std::string err = testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture, so a line from Debug would fail it too. The zone may
  // be Z or an offset, depending on the machine.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="shown here"\n)re")))
      << err;
}

TEST_F(LoggerTest, FileDriverWritesEntriesAtOrAboveTheLevel) {
  fs::path file = dir_ / "x.log";
  ASSERT_TRUE(ConfigureLogging(FileConfig(file, "debug")).ok());
  // ConfigureLogging writes a debug entry itself, so the file has content before the test logs
  // anything.
  std::string text = ReadFile(file);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=debug msg="log init"\n)")))
      << text;

  ASSERT_TRUE(ConfigureLogging(FileConfig(file, "warn")).ok());
  Info("not written {}", 1);
  Warn("written {}", "warn");
  Error("written error");
  text = ReadFile(file);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find("level=warning msg=\"written warn\""), std::string::npos);
  EXPECT_NE(text.find("level=error msg=\"written error\""), std::string::npos);
}

TEST_F(LoggerTest, UnknownLevelsKeepThePreviousLevel) {
  // Level names are case-sensitive, so Info with a capital is refused like an unknown or empty
  // one. Each round first sets error, and the two Enabled checks then show that the refused name
  // changed nothing.
  for (const char* level : {"Info", "panic", ""}) {
    config::RemoteConfig c = FileConfig(dir_ / "y.log", "error");
    ASSERT_TRUE(SetLogLevel(c).ok());
    c.log.level = level;
    EXPECT_EQ(SetLogLevel(c), InvalidInputError("invalid log level"));
    EXPECT_TRUE(Enabled(Level::Error));
    EXPECT_FALSE(Enabled(Level::Warn));
  }
  EXPECT_TRUE(ConfigureLogging(FileConfig(dir_ / "y.log", "panic")).ok());  // start-up goes on
}

TEST_F(LoggerTest, UnknownDriverFallsBackToStandardOutputWithAWarning) {
  config::RemoteConfig c;
  c.log.level = "info";
  c.log.driver = "console";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ConfigureLogging(c).ok());
  Info("after");
  std::string out = testing::internal::GetCapturedStdout();
  // The dot does not match a newline, so the entry from Info must come on the line right after the
  // warning.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(level=warning msg="!!! invalid log output, use stdout !!!"\n.*msg=after\n)")))
      << out;
  EXPECT_EQ(SetLogDriver(nullptr), InvalidInputError("logopts is nil"));
}

TEST_F(LoggerTest, StandardOutputAfterFileKeepsTheFileFormat) {
  // Configuring a file switches from the default RFC 3339 times to plain ones. Going to standard
  // output does not switch back, so the pattern below has neither a T nor a zone.
  ASSERT_TRUE(ConfigureLogging(FileConfig(dir_ / "z.log", "info")).ok());
  config::RemoteConfig c;
  c.log.level = "info";
  c.log.driver = "stdout";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ConfigureLogging(c).ok());
  Info("hello");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=info msg=hello\n)")))
      << out;
}

TEST_F(LoggerTest, InvalidPathPatternFailsAndChangesNothing) {
  fs::path good = dir_ / "good.log";
  ASSERT_TRUE(ConfigureLogging(FileConfig(good, "info")).ok());
  // The first pattern ends in a lone percent sign, and the second uses a conversion the logger
  // does not accept.
  for (const char* bad : {"/%", "/x-%Q.log"}) {
    Status err = ConfigureLogging(FileConfig(dir_.string() + bad, "info"));
    ASSERT_FALSE(err.ok()) << bad;
    EXPECT_NE(err.message().find("invalid strftime pattern"), std::string::npos) << err.message();
  }
  // The refused configurations must leave the earlier file as the output.
  Info("still here");
  EXPECT_NE(ReadFile(good).find("msg=\"still here\""), std::string::npos);
}

TEST_F(LoggerTest, PathPatternIsFilledFromTheLocalTime) {
  ASSERT_TRUE(ConfigureLogging(FileConfig(dir_ / "app-%Y%m%d.log", "info")).ok());
  Info("dated");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  // The expected name is worked out with the C library: 2 May 2024 would give app-20240502.log.
  std::strftime(name, sizeof name, "app-%Y%m%d.log", &tm);
  EXPECT_NE(ReadFile(dir_ / name).find("msg=dated"), std::string::npos);
}

TEST_F(LoggerTest, RotationKeepsAtMostMaxFiles) {
  fs::path file = dir_ / "r.log";
  // At most 3 files of at most 200 bytes. An entry takes about 60 bytes, so three fit in a file
  // and a fourth would make 240. Fifty entries need about 17 files, of which the newest 3 remain,
  // with the latest entries in r.log and older ones in r.log.1.
  ASSERT_TRUE(ConfigureLogging(FileConfig(file, "info", 3, 200)).ok());
  for (int i = 0; i < 50; ++i) Info("entry number {}", i);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), 200u) << e.path();
  }
  EXPECT_EQ(files, 3u);
  EXPECT_NE(ReadFile(file).find("entry number 49"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "r.log.1").find("entry number"), std::string::npos);
  // Every log file, the first and those opened after a rotation, is readable by the service alone.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << e.path();
  }
}

TEST_F(LoggerTest, ConcurrentWritersAndReconfigurationKeepLinesWhole) {
  fs::path file = dir_ / "c.log";
  ASSERT_TRUE(ConfigureLogging(FileConfig(file, "info")).ok());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Info("writer {} line {} with some padding text", t, i);
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Each call sets the logger up again while the writers are running. The debug rounds can add a
    // log init line, which is why the pattern below allows that text and level.
    EXPECT_TRUE(ConfigureLogging(FileConfig(file, i % 2 ? "debug" : "info")).ok());
  }
  // The file is read only after all writers have ended, so no entry is still on its way.
  for (auto& w : writers) w.join();
  std::istringstream lines(ReadFile(file));
  std::string line;
  size_t count = 0;
  std::regex whole(R"(time="[^"]+" level=(info|debug) msg=("writer \d line \d+ with some padding text"|"log init"))");
  while (std::getline(lines, line)) {
    ++count;
    // The pattern must match the complete line, so two entries mixed together or one cut in half
    // would fail.
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  // Four writers with 500 lines each make 2000. The count may be higher because of the log init
  // lines.
  EXPECT_GE(count, 2000u);
}

}  // namespace
}  // namespace qpm::logger
