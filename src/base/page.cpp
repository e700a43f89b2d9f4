/*
 * Turns page numbers into row offsets and list bounds, checking each product for overflow.
 */
#include "base/page.h"

namespace qpm::base {

void NormalisePage(PageRequest& q) {
  if (q.size <= 0) q.size = 10;
  if (q.number <= 0) q.number = 1;
}

PageWindow WindowOf(const PageRequest& q) {
  PageWindow w;
  w.limit = q.size;
  if (q.number > 1 && q.size > 0 && __builtin_mul_overflow(q.number - 1, q.size, &w.offset)) w.offset = INT64_MAX;
  return w;
}

Result<PageRange> PageBounds(PageRequest& q, int64_t total, size_t length) {
  NormalisePage(q);

  int64_t offset = 0;
  int64_t end = 0;
  bool offset_overflow = __builtin_mul_overflow(q.size, q.number - 1, &offset);
  // An offset equal to the total passes, so page 1 of an empty list is an empty slice, not an
  // error.
  if (!offset_overflow && total < offset) return OutOfRangeError("页码超出");
  bool end_overflow = __builtin_mul_overflow(q.size, q.number, &end);
  if (offset_overflow || end_overflow) return OutOfRangeError("读取错误");

  // A total larger than the list never reads past its end.
  auto clamp = [length](int64_t v) { return std::min(static_cast<size_t>(std::max<int64_t>(v, 0)), length); };
  // With 25 items and size 10, page 3 has offset 20 and end 30, so the slice runs from 20 to 25.
  if (total < end) return PageRange{clamp(offset), length};
  return PageRange{clamp(offset), clamp(end)};
}

}  // namespace qpm::base
