/*
 * Reads compiled zone files and answers which UTC offset holds at an instant. Load looks a name up
 * in a process-wide cache, and otherwise tries the zone directories in order until Parse accepts a
 * file. Parse reduces the file to an initial offset and a list of transitions, which OffsetAt
 * searches. Load hands zones out as shared pointers to const, so callers share one copy.
 */
#include "base/time_zone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace qpm::base {
namespace {

// Does no bounds check: the caller must know that pos + bytes lies within d. Four-byte values are
// sign-extended, so ff ff b9 b0 gives -18000, an offset of five hours west.
int64_t BigEndian(const std::string& d, size_t pos, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[pos + i]);
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

// TZif layout: a 44-byte header with six counts, then the data block. Version 2 and later
// repeat header and data with 64-bit transition times, which is the block read here when present.
bool TimeZone::Parse(const std::string& d, TimeZone& zone) {
  auto header = [&d](size_t pos, int64_t counts[6]) {
    // The length is tested before anything is read, so a short or foreign file is refused. The six
    // counts start 20 bytes into the header.
    if (d.size() < pos + 44 || d.compare(pos, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i) counts[i] = BigEndian(d, pos + 20 + 4 * static_cast<size_t>(i), 4);
    return true;
  };
  // Each transition takes its time plus one byte of type index, each type 6 bytes (4 of offset, a
  // daylight flag, an abbreviation index), and each leap second its time plus 4 bytes.
  auto block_size = [](const int64_t c[6], size_t time_bytes) {
    // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    return static_cast<size_t>(c[3] * static_cast<int64_t>(time_bytes) + c[3] + c[4] * 6 + c[5] +
                               c[2] * static_cast<int64_t>(time_bytes + 4) + c[1] + c[0]);
  };
  int64_t c[6];
  if (!header(0, c)) return false;
  size_t pos = 44;
  size_t time_bytes = 4;
  if (d[4] >= '2') {
    // The first block holds 32-bit times and is skipped whole; its counts give the distance to the
    // second header, whose own counts then replace them.
    pos += block_size(c, 4);
    if (!header(pos, c)) return false;
    pos += 44;
    time_bytes = 8;
  }
  int64_t timecnt = c[3], typecnt = c[4];
  if (typecnt <= 0 || d.size() < pos + block_size(c, time_bytes)) return false;
  // The block holds all transition times, then one type index for each, then the type records, so
  // both starting points follow from timecnt.
  size_t idx_pos = pos + static_cast<size_t>(timecnt) * time_bytes;
  size_t type_pos = idx_pos + static_cast<size_t>(timecnt);
  auto type_offset = [&](size_t type) { return static_cast<int32_t>(BigEndian(d, type_pos + type * 6, 4)); };

  // Before the first transition the first standard-time type applies.
  zone.initial_offset_ = type_offset(0);
  for (int64_t t = 0; t < typecnt; ++t) {
    // Byte 4 of a type record is the daylight flag; 0 means standard time. If no type has it, type
    // 0 set above stays.
    if (d[type_pos + static_cast<size_t>(t) * 6 + 4] == 0) {
      zone.initial_offset_ = type_offset(static_cast<size_t>(t));
      break;
    }
  }
  for (int64_t i = 0; i < timecnt; ++i) {
    int64_t at = BigEndian(d, pos + static_cast<size_t>(i) * time_bytes, time_bytes);
    auto type = static_cast<unsigned char>(d[idx_pos + static_cast<size_t>(i)]);
    // The index selects a type record, so one beyond the table makes the file invalid.
    if (type >= typecnt) return false;
    zone.transitions_.push_back({at, type_offset(type)});
  }
  return true;
}

Result<std::shared_ptr<const TimeZone>> TimeZone::Load(const std::string& name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const TimeZone>> loaded;
  // Held while files are read too, so threads asking for the same new zone do not load it twice.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;

  Status unknown = NotFoundError("unknown time zone " + name);
  // The name becomes part of a path. Refusing ".." and a leading slash keeps that path textually
  // below the zone directory, while names such as "Asia/Shanghai" pass.
  if (name.empty() || name.find("..") != std::string::npos || name.front() == '/') {
    return unknown;
  }
  std::vector<std::string> dirs;
  // A directory from the environment is tried before the system ones.
  if (const char* env = std::getenv("ZONEINFO"); env && *env) dirs.emplace_back(env);
  dirs.insert(dirs.end(), {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"});
  for (const auto& dir : dirs) {
    std::string data;
    if (!ReadFile(dir + "/" + name, data)) continue;
    // A fresh object for each candidate, because Parse may have added transitions before it
    // refuses a file.
    auto zone = std::make_shared<TimeZone>();
    zone->name_ = name;
    if (!Parse(data, *zone)) continue;
    loaded[name] = zone;
    return std::shared_ptr<const TimeZone>(zone);
  }
  // Failures are not cached, so a later call looks at the directories again.
  return unknown;
}

int TimeZone::OffsetAt(int64_t unix_seconds) const {
  // Finds the first transition strictly after the instant; the one before it is in force, so a
  // change counts from its own second on. With transitions at 100 and 200, 99 gets the initial
  // offset, 100 the first one's, and 200 or later the second one's. The search needs ascending
  // times, which Parse takes in file order.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds,
                             [](int64_t t, const Transition& tr) { return t < tr.at; });
  if (it == transitions_.begin()) return initial_offset_;
  return std::prev(it)->offset;
}

}  // namespace qpm::base
