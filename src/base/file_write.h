// Replacing a file's content so that readers and a crash never see it half written.
#pragma once

#include <string>

#include "base/status.h"

namespace qpm::base {

// Writes the text to "<path>.new" (mode 0644), flushes it to the disk and renames it over
// `path`: at any moment `path` holds either the old or the new text, whole. Fails (kInternal)
// with "open <path>.new: <reason>", "write …", "sync …" or "rename …"; the ".new" file is then
// removed.
Status ReplaceFile(const std::string& path, const std::string& text);

}  // namespace qpm::base
