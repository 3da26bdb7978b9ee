#include "net/unsent_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::loopback {
namespace {

// Answers whose peers take nothing keep their grants: past the budget each
// newcomer gets the least, so the crowd holds at most the budget and the
// least apiece.
TEST(UnsentBudget, GrantsTheMostWhileThereIsRoomAndTheLeastPastIt) {
  UnsentBudget budget(100, 10, 40);
  std::vector<UnsentGrant> held;
  for (const std::int64_t expected : {40, 40, 20, 10, 10}) {
    held.push_back(budget.take());
    EXPECT_EQ(held.back().bytes(), expected) << "grant " << held.size();
  }
  held.front().release();
  held.erase(held.begin() + 3, held.end());  // and the two given the least
  EXPECT_EQ(budget.take().bytes(), 40) << "a grant given back is there for the next answer";
}

TEST(UnsentBudget, AGrantIsGivenBackOnceHoweverItEnds) {
  UnsentBudget budget(40, 10, 40);
  {
    UnsentGrant first = budget.take();
    UnsentGrant moved = std::move(first);
    EXPECT_EQ(first.bytes(), 0);
    EXPECT_EQ(moved.bytes(), 40);
    moved.release();
    EXPECT_EQ(moved.bytes(), 0);
    UnsentGrant replaced = budget.take();
    replaced = budget.take();  // the budget was empty: the least, and the first given back
    EXPECT_EQ(replaced.bytes(), 10);
  }
  UnsentGrant whole = budget.take();
  EXPECT_EQ(whole.bytes(), 40) << "grants were given back twice or not at all";
  EXPECT_EQ(budget.take().bytes(), 10);
}

}  // namespace
}  // namespace vorn::loopback
