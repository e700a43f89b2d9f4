/*
 * Appends log entries to a file whose name is worked out from the strftime pattern on each write.
 * Write calls OpenFor when that name has changed or no file is open, and Rotate when the entry
 * would take the file past its size. Both change the file and its counters without locking,
 * relying on Write to hold mu_.
 */
#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace qpm::logger {
namespace fs = std::filesystem;

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Create(const std::string& path_pattern, uint64_t max_files,
                                                              int64_t max_size) {
  QPM_ASSIGN_OR_RETURN(StrftimePattern pattern, StrftimePattern::Compile(path_pattern));
  return std::make_shared<RotatingWriter>(std::move(pattern), max_files, max_size);
}

RotatingWriter::RotatingWriter(StrftimePattern pattern, uint64_t max_files, int64_t max_size)
    : pattern_(std::move(pattern)), max_files_(max_files), max_size_(max_size) {}

RotatingWriter::~RotatingWriter() {
  if (file_) std::fclose(file_);
}

void RotatingWriter::OpenFor(const std::string& name) {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  current_name_ = name;
  std::error_code ec;
  fs::path parent = fs::path(name).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  // Readable by the service alone: a log line may quote a request.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // fdopen takes over the descriptor only when it succeeds; otherwise it is closed here. With
  // file_ left null, the next Write tries to open again.
  file_ = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (fd >= 0 && !file_) ::close(fd);
  size_ = 0;
  // An existing file is appended to, so the count starts from its present size.
  if (file_) size_ = static_cast<int64_t>(fs::file_size(name, ec));
  if (ec) size_ = 0;
}

// name -> name.1 -> name.2 ...; files beyond max_files are removed.
void RotatingWriter::Rotate() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  uint64_t keep = max_files_ == 0 ? UINT64_MAX : max_files_ - 1;  // rotated files kept
  if (keep == 0) {
    fs::remove(current_name_, ec);
  } else {
    auto numbered = [this](uint64_t i) { return current_name_ + "." + std::to_string(i); };
    uint64_t free_index = 1;
    while (fs::exists(numbered(free_index), ec)) ++free_index;
    // Runs from the highest number down, so that no rename lands on a file still to be moved. With
    // max_files 3 (keep is 2) and .1 and .2 present, .2 is removed, .1 becomes .2 and the current
    // file becomes .1.
    for (uint64_t i = free_index - 1; i >= 1; --i) {
      if (i + 1 > keep) {
        fs::remove(numbered(i), ec);
      } else {
        fs::rename(numbered(i), numbered(i + 1), ec);
      }
    }
    fs::rename(current_name_, numbered(1), ec);
  }
  OpenFor(current_name_);
}

void RotatingWriter::Write(std::string_view entry) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string name = pattern_.Format(local);

  std::lock_guard<std::mutex> lock(mu_);
  if (!file_ || name != current_name_) OpenFor(name);
  // With a limit of 100 and 90 bytes written, 10 more still fit and 11 rotate. An entry longer
  // than the limit goes whole into an empty file, as size_ > 0 prevents rotating that one.
  if (file_ && max_size_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(entry.size()) > max_size_) Rotate();
  if (!file_) return;
  if (std::fwrite(entry.data(), 1, entry.size(), file_) == entry.size()) size_ += static_cast<int64_t>(entry.size());
  std::fflush(file_);
}

}  // namespace qpm::logger
