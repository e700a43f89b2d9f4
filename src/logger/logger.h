// The process-wide leveled logger. Before the first configuration it writes info and more
// severe entries to standard error; LogInit applies the level and output of the remote
// configuration, at start-up and on every change of its log section.
#pragma once

#include <string_view>

#include "config/config.h"
#include "logger/line_format.h"
#include "utils/gofmt.h"

namespace qpm::logger {

bool Enabled(Level level);
void Write(Level level, std::string_view msg);

Status LogInit(const config::RemoteConfig& conf);
// Fails with "invalid log level" for anything but fatal, error, warn, info, debug, trace.
Status SetLogLevel(const config::RemoteConfig& conf);
// Fails with "logopts is nil" without a configuration, or with the file writer's error.
Status SetLogDriver(const config::RemoteConfig* conf);

// Returns the logger to its state before the first configuration (for tests).
void ResetForTest();

template <typename... A>
void Log(Level level, std::string_view format, const A&... args) {
  if (Enabled(level)) Write(level, gofmt::Sprintf(format, args...));
}

template <typename... A>
void Trace(std::string_view format, const A&... args) { Log(Level::Trace, format, args...); }
template <typename... A>
void Debug(std::string_view format, const A&... args) { Log(Level::Debug, format, args...); }
template <typename... A>
void Info(std::string_view format, const A&... args) { Log(Level::Info, format, args...); }
template <typename... A>
void Warn(std::string_view format, const A&... args) { Log(Level::Warn, format, args...); }
template <typename... A>
void Error(std::string_view format, const A&... args) { Log(Level::Error, format, args...); }
template <typename... A>
void Fatal(std::string_view format, const A&... args) { Log(Level::Fatal, format, args...); }

}  // namespace qpm::logger
