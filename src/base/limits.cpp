/*
 * Checks a count of ids against a limit; a count equal to it passes.
 */
#include "base/limits.h"

#include <fmt/format.h>

namespace qpm::base {

Status CheckIdCount(size_t count, size_t limit) {
  if (count <= limit) return Status::Ok();
  return InvalidInputError(fmt::format("请求中的id过多: {}个，最多{}个", count, limit));
}

}  // namespace qpm::base
