// Replacing a file's content so that readers and a crash never see it half written.
#pragma once

#include <string>

#include "base/status.h"

namespace qpm::base {

// Writes the text to a fresh scratch file beside `path` (created exclusively under a name of its
// own, so no planted file or symlink is followed), flushes it to the disk and renames it over
// `path`: at any moment `path` holds either the old or the new text, whole. The new file keeps
// the old one's mode and owner (a new path gets 0644). When `path` is a symlink, with
// Symlink::kFollow the file it points to is replaced and the link stays; with kReplace (the default) the
// link itself is replaced by the file. Fails (kInternal) with "open <path>: <reason>", "write …",
// "sync …" or "rename …"; the scratch file is then removed.
enum class Symlink { kFollow, kReplace };
Status ReplaceFile(const std::string& path, const std::string& text, Symlink symlink = Symlink::kReplace);

// The whole content of a file. Fails (kNotFound when it does not exist, kInternal otherwise) with
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace qpm::base
