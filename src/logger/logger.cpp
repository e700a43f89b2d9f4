/*
 * Sends log entries through one process-wide spdlog logger that is replaced whole when the output
 * changes. Log asks Enabled about the level and then calls Write, which takes the current logger
 * from its slot; the logger's sink formats the entry with EntryFormatter and puts it out.
 * SetLogDriver builds a complete new logger before storing it, so entries can be written while the
 * output is being switched. Level and layout live beside the logger in State, which is built on
 * first use.
 */
#include "logger/logger.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/shared_slot.h"
#include "logger/rotating_writer.h"

namespace qpm::logger {
namespace {

// Undoes ToSpd for the six levels, so the printed level is the one Write was given.
Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err: return Level::Error;
    default: return Level::Fatal;
  }
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Fatal: return spdlog::level::critical;
  }
  return spdlog::level::critical;
}

class EntryFormatter final : public spdlog::formatter {
 public:
  explicit EntryFormatter(TimeLayout layout) : layout_(layout) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The time at which the entry was logged, not the time of formatting.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
    std::string line = FormatEntry(layout_, ms, FromSpd(msg.level),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }

  // spdlog gives each sink a formatter of its own through this; the layout is the only state to
  // carry over.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EntryFormatter>(layout_); }

 private:
  TimeLayout layout_;
};

// base_sink holds its mutex around sink_it_, so formatter_ serves one thread at a time.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::shared_ptr<RotatingWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_->Write(std::string_view(line.data(), line.size()));
  }
  // Nothing is left to do: RotatingWriter::Write flushes the file after each entry.
  void flush_() override {}

 private:
  std::shared_ptr<RotatingWriter> writer_;
};

struct State {
  std::atomic<Level> level{Level::Info};
  // Remembered so that a later switch to standard output can keep it; each formatter holds its own
  // copy.
  std::atomic<TimeLayout> layout{TimeLayout::Rfc3339};
  base::SharedSlot<spdlog::logger> current;
  std::mutex reconfigure;  // one reconfiguration at a time
};

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink, TimeLayout layout) {
  auto l = std::make_shared<spdlog::logger>("quor-plugin-monitor", std::move(sink));
  l->set_formatter(std::make_unique<EntryFormatter>(layout));
  l->set_level(spdlog::level::trace);  // filtering happens in Enabled
  // Flushes after each entry, so that lines do not wait in a buffer when standard output is a pipe
  // or a file.
  l->flush_on(spdlog::level::trace);
  return l;
}

// The static local is initialised once even when several threads make the first call together, so
// logging works from any point of start-up.
State& Current() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: threads may log during process exit
    s->current.Store(MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), TimeLayout::Rfc3339));
    return s;
  }();
  return *state;
}

}  // namespace

bool Enabled(Level level) {
  // Smaller numbers are more severe: at Info (3), Warn (2) passes and Debug (4) does not. Relaxed
  // order is enough because the level guards no other data.
  return static_cast<int>(level) <= static_cast<int>(Current().level.load(std::memory_order_relaxed));
}

void Write(Level level, std::string_view msg) {
  // This reference keeps the logger and its open file alive until the entry is written, even if
  // SetLogDriver replaces them meanwhile. The level is not checked here, so a direct call is
  // written at any level.
  std::shared_ptr<spdlog::logger> l = Current().current.Load();
  l->log(ToSpd(level), std::string_view(msg));
}

Status SetLogLevel(const config::RemoteConfig& conf) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace}};
  // The match is exact, so "INFO" and "warning" both fail, and a failure leaves the level as it
  // was.
  for (const auto& [name, level] : kLevels) {
    if (conf.log.level == name) {
      Current().level.store(level);
      return Status::Ok();
    }
  }
  return InvalidInputError("invalid log level");
}

Status SetLogDriver(const config::RemoteConfig* conf) {
  if (!conf) return InvalidInputError("logopts is nil");
  State& s = Current();
  std::lock_guard<std::mutex> lock(s.reconfigure);
  const config::LogOptions& opts = conf->log;
  if (opts.driver == "file") {
    // An invalid path pattern returns here, before anything is stored, so the previous logger and
    // layout stay in force.
    QPM_ASSIGN_OR_RETURN(std::shared_ptr<RotatingWriter> writer,
                         RotatingWriter::Create(opts.path, opts.max_file, opts.max_size));
    s.layout.store(TimeLayout::Plain);
    s.current.Store(MakeLogger(std::make_shared<FileSink>(std::move(writer)), TimeLayout::Plain));
    return Status::Ok();
  }
  // The standard output keeps whatever format was in force.
  s.current.Store(MakeLogger(std::make_shared<spdlog::sinks::stdout_sink_mt>(), s.layout.load()));
  // Goes to the logger just stored, so it appears on standard output if the level lets it through.
  // Logging never takes `reconfigure`, so doing it under the lock cannot deadlock.
  if (opts.driver != "stdout") Warn("!!! invalid log output, use stdout !!!");
  return Status::Ok();
}

Status ConfigureLogging(const config::RemoteConfig& conf) {
  (void)SetLogLevel(conf);  // an unknown level keeps the previous one
  // Comes after the level, so that "log init" below is judged by the new level and lands in the
  // new output.
  QPM_RETURN_IF_ERROR(SetLogDriver(&conf));
  Debug("log init");
  return Status::Ok();
}

void ResetForTest() {
  State& s = Current();
  std::lock_guard<std::mutex> lock(s.reconfigure);
  s.level.store(Level::Info);
  s.layout.store(TimeLayout::Rfc3339);
  s.current.Store(MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), TimeLayout::Rfc3339));
}

}  // namespace qpm::logger
