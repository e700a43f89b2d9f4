// File-name patterns with strftime sequences (%Y, %m, %d, ...), filled from the local time.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::logger {

class StrftimePattern {
 public:
  // Fails on a lone "%" at the end or an unknown sequence.
  static Result<StrftimePattern> Compile(const std::string& pattern);

  std::string Format(const std::tm& local) const;

 private:
  struct Segment {
    bool verb = false;
    std::string text;  // literal text, or the verb character
  };
  std::vector<Segment> segments_;
};

}  // namespace qpm::logger
