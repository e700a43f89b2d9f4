#include "api/request.h"

#include "base/text.h"

namespace qpm::api {
namespace {

Status ReadCount(const http::Context& c, const char* key, int64_t& out) {
  std::string text = c.Query(key);
  if (text.empty()) return Status::Ok();
  QPM_ASSIGN_OR_RETURN(out, base::ParseInt64(text));
  return Status::Ok();
}

}  // namespace

Result<base::PaginationQ> ReadPage(const http::Context& c) {
  base::PaginationQ page;
  QPM_RETURN_IF_ERROR(ReadCount(c, "page", page.CurrentPage));
  QPM_RETURN_IF_ERROR(ReadCount(c, "size", page.PageSize));
  return page;
}

}  // namespace qpm::api
