// Offsets of a named zone from the system's zone database (TZif files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace qpm::base {

class TimeZone {
 public:
  // Loads a zone such as "Asia/Shanghai"; the error is "unknown time zone NAME" (kNotFound).
  static Result<std::shared_ptr<const TimeZone>> Load(const std::string& name);

  const std::string& Name() const { return name_; }
  // Offset from UTC in seconds at the given instant.
  int OffsetAt(int64_t unix_seconds) const;

 private:
  struct Transition {
    int64_t at;
    int32_t offset;
  };
  std::string name_;
  int32_t initial_offset_ = 0;
  std::vector<Transition> transitions_;

  static bool Parse(const std::string& data, TimeZone& zone);
};

}  // namespace qpm::base
