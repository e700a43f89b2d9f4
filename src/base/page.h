// Paging of in-memory lists for the list endpoints.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace qpm::base {

struct PaginationQ {
  bool Ok = false;
  int64_t PageSize = 0;     // query "size"
  int64_t CurrentPage = 0;  // query "page", counted from 1
  nlohmann::json Data;
  int64_t Total = 0;
};

struct PageRange {
  size_t begin = 0;
  size_t end = 0;
};

// Sets size 10 and page 1 where they are not positive.
void NormalisePage(PaginationQ& q);

// Normalises the paging values (NormalisePage) and finds the slice of
// a list of `length` items that holds the page, given the caller's `total`. Fails with "页码超出"
// past the data and "读取错误" when the page bounds do not fit in a 64-bit count (both kInvalidInput).
Result<PageRange> PageBounds(PaginationQ& q, int64_t total, size_t length);

template <typename T>
Result<std::vector<T>> DataPaging(PaginationQ& q, const std::vector<T>& data, int64_t total) {
  QPM_ASSIGN_OR_RETURN(PageRange range, PageBounds(q, total, data.size()));
  return std::vector<T>(data.begin() + static_cast<ptrdiff_t>(range.begin),
                        data.begin() + static_cast<ptrdiff_t>(range.end));
}

}  // namespace qpm::base
