// The process-wide leveled logger. Before the first configuration it writes info and more
// severe entries to standard error; ConfigureLogging applies the level and output of the remote
// configuration, at start-up and on every change of its log section.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "logger/line_format.h"
#include "base/status.h"

namespace qpm::logger {

bool Enabled(Level level);
void Write(Level level, std::string_view msg);

Status ConfigureLogging(const config::RemoteConfig& conf);
// Fails with "invalid log level" (kInvalidInput) for anything but fatal, error, warn, info,
// debug, trace.
Status SetLogLevel(const config::RemoteConfig& conf);
// Fails with "logopts is nil" (kInvalidInput) without a configuration, or with the file
// writer's error.
Status SetLogDriver(const config::RemoteConfig* conf);

// Returns the logger to its state before the first configuration (for tests).
void ResetForTest();

// The entry points take an fmt format string, checked when compiled: Error("获取本机ip失败:{}", status).
// A Status prints as its message; lists and maps go through base::JoinPlain and JoinPlainMap.
// Nothing is formatted when the level is not enabled.
template <typename... A>
void Log(Level level, fmt::format_string<A...> format, A&&... args) {
  if (Enabled(level)) Write(level, fmt::format(format, std::forward<A>(args)...));
}

// Log at one level: Info("{} hosts", n) is Log(Level::Info, "{} hosts", n).
template <Level level>
struct LevelLog {
  template <typename... A>
  void operator()(fmt::format_string<A...> format, A&&... args) const {
    Log(level, format, std::forward<A>(args)...);
  }
};
inline constexpr LevelLog<Level::Trace> Trace{};
inline constexpr LevelLog<Level::Debug> Debug{};
inline constexpr LevelLog<Level::Info> Info{};
inline constexpr LevelLog<Level::Warn> Warn{};
inline constexpr LevelLog<Level::Error> Error{};
inline constexpr LevelLog<Level::Fatal> Fatal{};

// Logs how a read went and hands its result on unchanged: its error under `failed` (error level),
// or the number of items it read under `done` (debug level). The value needs a size().
template <typename T>
Result<T> LogRead(Result<T> read, fmt::format_string<const Status&> failed, fmt::format_string<size_t> done) {
  if (!read.ok()) {
    Error(failed, read.status());
  } else {
    Debug(done, static_cast<size_t>(read->size()));
  }
  return read;
}

// Runs one turn of a background loop: an exception escaping it is logged as "<what>: <text>" and
// goes no further, so the loop (and the process) goes on.
template <typename F>
void RunCatching(const char* what, F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    Error("{}: {}", what, e.what());
  } catch (...) {
    Error("{}: an exception of unknown type", what);
  }
}

}  // namespace qpm::logger
