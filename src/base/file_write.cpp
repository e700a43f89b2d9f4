/*
 * Replaces a file by way of a scratch file renamed over it, and reads whole files back.
 * ReplaceFile settles the destination, gives the scratch file its owner and mode, writes and syncs
 * the text, and renames last. The first failure stays in one status that the later steps check, so
 * the descriptor is still closed and the scratch file unlinked.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qpm::base {
namespace {

Status OsError(const char* op, const std::string& path, int err) {
  return InternalError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status WriteAll(int fd, const std::string& path, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what is done; EINTR means
    // nothing was written and the call is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  // Synced before the caller renames: otherwise a crash could leave the final name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) return OsError("sync", path, errno);
  return Status::Ok();
}

// The file a write of `path` replaces: the end of its symlinks, or the path itself.
std::string Destination(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;  // a dangling link is replaced itself
  return resolved;
}

}  // namespace

Status ReplaceFile(const std::string& path, const std::string& text, Symlink symlink) {
  const std::string destination = symlink == Symlink::kFollow ? Destination(path) : path;
  // mkostemp fills in the X's in place, so it needs a writable buffer. Extending the destination's
  // own name keeps both files in one directory, as rename cannot cross file systems.
  std::vector<char> scratch(destination.begin(), destination.end());
  const char kSuffix[] = ".XXXXXX";
  scratch.insert(scratch.end(), kSuffix, kSuffix + sizeof kSuffix);  // with the terminating NUL
  int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
  if (fd < 0) return OsError("open", destination, errno);
  const std::string next(scratch.data());
  struct stat old;
  Status written;
  // lstat does not follow links: a link about to be replaced is not a regular file, so its
  // replacement gets 0644 rather than the target's mode.
  if (::lstat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The owner first: a change of owner clears set-id bits, which the mode then restores.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) written = OsError("chown", next, errno);
    // EPERM from the change of owner is tolerated, so a process without that right can still
    // write. The mask keeps the permission, set-id and sticky bits and drops the file type.
    if (written.ok() && ::fchmod(fd, old.st_mode & 07777) != 0) written = OsError("chmod", next, errno);
  } else if (::fchmod(fd, 0644) != 0) {
    written = OsError("chmod", next, errno);
  }
  if (written.ok()) written = WriteAll(fd, next, text);
  ::close(fd);
  if (written.ok() && ::rename(next.c_str(), destination.c_str()) != 0) written = OsError("rename", next, errno);
  if (!written.ok()) ::unlink(next.c_str());
  return written;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return NotFoundError(fmt::format("open {}: {}", path, std::strerror(err)));
    return OsError("open", path, err);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace qpm::base
