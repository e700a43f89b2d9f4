#include "base/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qpm::base {
namespace {

Status OsError(const char* op, const std::string& path, int err) {
  return InternalError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status WriteAll(int fd, const std::string& path, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return OsError("sync", path, errno);
  return Status::Ok();
}

}  // namespace

Status ReplaceFile(const std::string& path, const std::string& text) {
  const std::string next = path + ".new";
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return OsError("open", next, errno);
  Status written = WriteAll(fd, next, text);
  ::close(fd);
  if (written.ok() && ::rename(next.c_str(), path.c_str()) != 0) written = OsError("rename", next, errno);
  if (!written.ok()) ::unlink(next.c_str());
  return written;
}

}  // namespace qpm::base
