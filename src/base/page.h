// Paging of the list endpoints, the one pager of the service: the page asked for, its bounds
// against a total, the window of rows it covers (the stores read that window in SQL), and
// slicing an in-memory list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/status.h"

namespace qpm::base {

// A page asked for: the query values "size" and "page" (counted from 1); 0 where not given.
struct PageRequest {
  int64_t size = 0;
  int64_t number = 0;
};

// One page of a list (or the whole list), the number of all items, and the page values the
// reply echoes.
template <typename T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
  PageRequest request;
};

struct PageRange {
  size_t begin = 0;
  size_t end = 0;
};

// Sets size 10 and page 1 where they are not positive.
void NormalisePage(PageRequest& q);

// Normalises the paging values (NormalisePage) and finds the slice of
// a list of `length` items that holds the page, given the caller's `total`. Fails with "页码超出"
// past the data and "读取错误" when the page bounds do not fit in a 64-bit count (both kOutOfRange).
Result<PageRange> PageBounds(PageRequest& q, int64_t total, size_t length);

// The rows a page covers: `limit` rows (no limit when negative) after `offset` rows. The offset is
// (page-1)*size for a page after the first with a positive size and 0 otherwise; it saturates at
// INT64_MAX, a page PageBounds refuses before anything is read.
struct PageWindow {
  int64_t limit = -1;
  int64_t offset = 0;
};
PageWindow WindowOf(const PageRequest& q);

template <typename T>
Result<std::vector<T>> SlicePage(PageRequest& q, const std::vector<T>& data, int64_t total) {
  QPM_ASSIGN_OR_RETURN(PageRange range, PageBounds(q, total, data.size()));
  return std::vector<T>(data.begin() + static_cast<ptrdiff_t>(range.begin),
                        data.begin() + static_cast<ptrdiff_t>(range.end));
}

// The page of a whole list: all of it when `whole` (the request as it was read), else the slice.
template <typename T>
Result<Page<T>> PageOf(std::vector<T> all, PageRequest request, bool whole) {
  const auto total = static_cast<int64_t>(all.size());
  if (whole) return Page<T>{std::move(all), total, request};
  QPM_ASSIGN_OR_RETURN(std::vector<T> slice, SlicePage(request, all, total));
  return Page<T>{std::move(slice), total, request};
}

}  // namespace qpm::base
