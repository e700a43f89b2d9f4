/*
 * Checks how a page request becomes a slice of an in-memory list, through SlicePage, and a limit
 * and offset, through WindowOf. SlicePage gets the total apart from the list, so the two can
 * disagree, and it writes the corrected size and number back into the request. Its lists hold 1,
 * 2, 3 and so on: an item's value is its position plus one, and an expected page can be read off
 * from its bounds.
 */
#include "base/page.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace qpm::base {
namespace {

std::vector<int> Items(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

TEST(SlicePage, CutsPagesAndReportsPagesBeyondTheData) {
  // A page starting exactly at the total is empty, one starting beyond it is an error: with 10
  // items, page 2 starts at 10 and passes, page 3 starts at 20 and fails. The start is judged
  // before the end, so an end that overflows still reports a page beyond the data.
  struct Case {
    int items;
    int64_t size, page;
    std::vector<int> want;
    const char* error;
  } cases[] = {
      {25, 10, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
      {25, 10, 3, {21, 22, 23, 24, 25}, nullptr},
      {25, 10, 4, {}, "页码超出"},
      {10, 10, 2, {}, nullptr},
      {10, 10, 3, {}, "页码超出"},
      {0, 10, 1, {}, nullptr},
      {0, 10, 2, {}, "页码超出"},
      {3, 0, -1, {1, 2, 3}, nullptr},
      {3, std::numeric_limits<int64_t>::max(), 2, {}, "页码超出"},
      {3, std::numeric_limits<int64_t>::max() / 2 + 1, 2, {}, "页码超出"},
      {3, 2, std::numeric_limits<int64_t>::max(), {}, "读取错误"},
  };
  for (const auto& c : cases) {
    PageRequest q;
    q.size = c.size;
    q.number = c.page;
    std::vector<int> data = Items(c.items);
    auto page = SlicePage(q, data, static_cast<int64_t>(data.size()));
    if (c.error) {
      EXPECT_EQ(page.status(), OutOfRangeError(c.error)) << c.items << "/" << c.size << "/" << c.page;
    } else {
      ASSERT_TRUE(page.ok()) << page.status().message();
      EXPECT_EQ(page.value(), c.want);
    }
  }
}

TEST(SlicePage, NormalisesSizeAndPageInPlace) {
  PageRequest q;
  q.size = 0;
  q.number = -1;
  auto page = SlicePage(q, Items(3), 3);
  EXPECT_TRUE(page.ok());
  EXPECT_EQ(q.size, 10);
  EXPECT_EQ(q.number, 1);
}

TEST(SlicePage, OverflowingBoundsAreAReadError) {
  // The end of the page does not fit in 64 bits while its start still lies inside the total.
  PageRequest q;
  // This is 2^62, so page 2 starts there and would end at 2^63, one more than int64_t holds.
  q.size = std::numeric_limits<int64_t>::max() / 2 + 1;
  q.number = 2;
  auto page = SlicePage(q, Items(3), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(page.status(), OutOfRangeError("读取错误"));
}

TEST(SlicePage, TotalLargerThanTheListNeverReadsPastItsEnd) {
  PageRequest q;
  q.size = 10;
  q.number = 2;
  // Page 2 covers positions 10 to 19 but the list stops at 12, so two items remain. Page 3 starts
  // at 20, inside the claimed total, and is therefore empty rather than refused.
  auto page = SlicePage(q, Items(12), 100);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value(), (std::vector<int>{11, 12}));
  q.number = 3;
  page = SlicePage(q, Items(12), 100);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->empty());
}

// The window the stores read in SQL: the rows of the page SlicePage cuts, for every page it does not
// refuse.
TEST(WindowOf, CoversTheRowsOfThePage) {
  // The offset is (page - 1) * size, so page 3 of 10 skips 20 rows. A size of 0 stays 0 here,
  // where SlicePage turns it into 10.
  struct Case {
    int64_t size, page;
    int64_t limit, offset;
  } cases[] = {
      {10, 1, 10, 0},
      {10, 3, 10, 20},
      {10, 0, 10, 0},
      {-1, 4, -1, 0},  // no size: no limit, no offset
      {0, 2, 0, 0},
      {2, std::numeric_limits<int64_t>::max(), 2, std::numeric_limits<int64_t>::max()},  // saturates
      {std::numeric_limits<int64_t>::max(), 3, std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    PageRequest q;
    q.size = c.size;
    q.number = c.page;
    PageWindow w = WindowOf(q);
    EXPECT_EQ(w.limit, c.limit) << c.size << "/" << c.page;
    EXPECT_EQ(w.offset, c.offset) << c.size << "/" << c.page;
  }
}

}  // namespace
}  // namespace qpm::base
