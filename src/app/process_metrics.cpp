/*
 * Each scrape reads the kernel's current figures afresh; nothing is kept between calls. The
 * helpers return false when a /proc file can't be read or parsed, and the renderer then leaves out
 * that metric instead of writing a zero. Start time needs two sources: the ticks of
 * /proc/self/stat and the boot time of /proc/stat.
 */
#include "app/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qpm::app {
namespace {

// Resident and virtual size in bytes, from /proc/self/statm (in pages).
bool ReadMemory(double& resident, double& virtual_size) {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages_virtual = 0, pages_resident = 0;
  if (!(statm >> pages_virtual >> pages_resident)) return false;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The kernel counts pages, so 25000 pages of 4096 bytes give 102400000. Both outputs stay
  // untouched when the read above fails.
  resident = static_cast<double>(pages_resident) * page;
  virtual_size = static_cast<double>(pages_virtual) * page;
  return true;
}

// The boot time (Unix seconds) from /proc/stat's "btime" line.
bool ReadBootTime(double& boot) {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") return static_cast<bool>(stat >> boot);
    // Skips the rest of a line of any length, so that the next word read is again the first of its
    // line.
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return false;
}

// The start time in Unix seconds: field 22 of /proc/self/stat (clock ticks after boot). The
// command name in field 2 may hold blanks and parentheses, so fields are counted after its last ')'.
bool ReadStartTime(double& start) {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Skips the parenthesis and the blank after it, so the first word read is field 3; the loop's 20
  // reads then leave field 22 in `field`.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return false;
  }
  double boot = 0;
  if (!ReadBootTime(boot)) return false;
  // With a boot time of 1700000000, 12345 ticks at 100 per second give 1700000123.45.
  start = boot + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return true;
}

// The count includes the descriptor that the listing itself holds open. An error ends the loop
// without throwing, so an unreadable directory gives 0.
double OpenDescriptors() {
  std::error_code ec;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

void RenderProcessMetrics(metrics::Exposition& out) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.Single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);
  }
  double resident = 0, virtual_size = 0;
  if (ReadMemory(resident, virtual_size)) {
    out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", resident);
    out.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", virtual_size);
  }
  out.Single("process_open_fds", "gauge", "Number of open file descriptors.", OpenDescriptors());
  rlimit limit{};
  // Without a finite soft limit there is no number to report, and the metric is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(limit.rlim_cur));
  }
  double start = 0;
  if (ReadStartTime(start)) {
    out.Single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", start);
  }
}

}  // namespace qpm::app
