// A log-file writer that starts a new file when the current one reaches a size, keeps a
// bounded number of files, and takes its path as a strftime pattern.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/strftime_pattern.h"
#include "base/status.h"

namespace qpm::logger {

class RotatingWriter {
 public:
  // max_files counts the current file too (0: rotated files are never removed);
  // max_size <= 0 turns size rotation off. Fails only on an invalid path pattern.
  static Result<std::shared_ptr<RotatingWriter>> Create(const std::string& path_pattern, uint64_t max_files,
                                                        int64_t max_size);
  RotatingWriter(StrftimePattern pattern, uint64_t max_files, int64_t max_size);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one whole entry. The file and its directory are created on the first write;
  // a failed write is dropped, never raised.
  void Write(std::string_view entry);

 private:
  void OpenFor(const std::string& name);
  void Rotate();

  StrftimePattern pattern_;
  uint64_t max_files_;
  int64_t max_size_;
  std::mutex mu_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace qpm::logger
