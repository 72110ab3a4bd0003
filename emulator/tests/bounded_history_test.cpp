// What the emulated device keeps of a long run: a bounded history lets go of
// the right entries and counts them, and the emulator applies its limits to
// every record it keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "zor/emulator/bounded_history.hpp"
#include "zor/emulator/emulator.hpp"

namespace zor::emulator {
namespace {

using Numbers = std::vector<int>;

TEST(BoundedHistory, KeepsTheLatestOrTheEarliestUpToItsLimitAndCountsTheRest) {
  struct Case {
    const char* name;
    Keep keep;
    std::size_t limit;
    int pushed;  // the entries 1, 2, ... pushed
    Numbers kept;
  };
  for (const Case& c : {
           Case{"under the limit", Keep::Latest, 4, 3, {1, 2, 3}},
           Case{"at the limit", Keep::Latest, 3, 3, {1, 2, 3}},
           Case{"latest past the limit", Keep::Latest, 3, 7, {5, 6, 7}},
           Case{"latest, the limit passed many times over", Keep::Latest, 3, 11, {9, 10, 11}},
           Case{"latest, one past a limit of 1", Keep::Latest, 1, 2, {2}},
           Case{"earliest past the limit", Keep::Earliest, 3, 7, {1, 2, 3}},
           Case{"limit 0 keeps nothing", Keep::Latest, 0, 2, {}},
           Case{"earliest, limit 0", Keep::Earliest, 0, 2, {}},
       }) {
    SCOPED_TRACE(c.name);
    BoundedHistory<int> history(c.limit, c.keep);
    for (int i = 1; i <= c.pushed; ++i) history.push_back(i);
    EXPECT_EQ(history.to_vector(), c.kept);
    EXPECT_EQ(Numbers(history.begin(), history.end()), c.kept);
    EXPECT_EQ(history.dropped(), c.pushed - c.kept.size());
    EXPECT_EQ(history.recorded(), static_cast<std::size_t>(c.pushed));
    // Indexes, and iterators walked either way, count from the oldest kept.
    Numbers indexed, backwards;
    for (std::size_t i = 0; i < history.size(); ++i) indexed.push_back(history[i]);
    for (auto at = history.end(); at != history.begin();) backwards.insert(backwards.begin(), *--at);
    EXPECT_EQ(indexed, c.kept);
    EXPECT_EQ(backwards, c.kept);
    EXPECT_EQ(history.end() - history.begin(), static_cast<std::ptrdiff_t>(c.kept.size()));
    if (!c.kept.empty()) {
      EXPECT_EQ(history.front(), c.kept.front());
      EXPECT_EQ(history.back(), c.kept.back());
      EXPECT_EQ(history.begin()[static_cast<std::ptrdiff_t>(c.kept.size()) - 1], c.kept.back());
    }
  }
}

// Once the latest entries have wrapped around the oldest, a new limit, a change
// to the latest entry and a search still see them in the order they came.
TEST(BoundedHistory, AHistoryThatWrappedKeepsItsOrderThroughNewLimits) {
  BoundedHistory<int> history(3, Keep::Latest);
  for (int i = 1; i <= 7; ++i) history.push_back(i);
  ASSERT_EQ(history.to_vector(), (Numbers{5, 6, 7}));
  EXPECT_EQ(*std::find(history.begin(), history.end(), 6), 6);
  EXPECT_EQ(std::find(history.begin(), history.end(), 4), history.end());
  history.back() = 70;
  EXPECT_EQ(history.to_vector(), (Numbers{5, 6, 70}));

  history.set_limit(5);
  for (int i = 8; i <= 10; ++i) history.push_back(i);
  EXPECT_EQ(history.to_vector(), (Numbers{6, 70, 8, 9, 10}));
  EXPECT_EQ(history.dropped(), 5u);

  history.push_back(11);
  history.set_limit(2);
  EXPECT_EQ(history.to_vector(), (Numbers{10, 11}));
  EXPECT_EQ(history.dropped(), 9u);
  history.push_back(12);
  EXPECT_EQ(history.to_vector(), (Numbers{11, 12}));
  EXPECT_EQ(history.recorded(), 12u);
}

TEST(BoundedHistory, ANewLimitAppliesAtOnceAndAClearForgetsTheCount) {
  BoundedHistory<int> latest(10, Keep::Latest);
  BoundedHistory<int> earliest(10, Keep::Earliest);
  for (int i = 1; i <= 6; ++i) {
    latest.push_back(i);
    earliest.push_back(i);
  }
  latest.set_limit(2);
  earliest.set_limit(2);
  EXPECT_EQ(latest.to_vector(), (Numbers{5, 6}));
  EXPECT_EQ(earliest.to_vector(), (Numbers{1, 2}));
  EXPECT_EQ(latest.dropped(), 4u);
  EXPECT_EQ(earliest.dropped(), 4u);

  // A raised limit keeps more from then on.
  latest.set_limit(3);
  latest.push_back(7);
  EXPECT_EQ(latest.to_vector(), (Numbers{5, 6, 7}));
  EXPECT_EQ(latest.dropped(), 4u);

  latest.clear();
  EXPECT_TRUE(latest.empty());
  EXPECT_EQ(latest.dropped(), 0u);
  EXPECT_EQ(latest.recorded(), 0u);
}

// Every kind of record obeys the limits the emulator is given: accesses and
// notes keep the latest, violations the first, with their counts.
TEST(EmulatorHistory, EachRecordKeepsWhatItsLimitAllows) {
  Emulator emulator;
  emulator.set_history_limits({.accesses = 3, .records = 2, .notes = 2, .violations = 2});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(emulator.open("/dev/zor-missing", 0), -1);
    emulator.device().note("note " + std::to_string(i));
    emulator.device().violation("violation " + std::to_string(i));
  }
  EXPECT_EQ(emulator.log().size(), 3u);
  EXPECT_EQ(emulator.log().dropped(), 2u);
  EXPECT_EQ(emulator.device().notes(), (std::vector<std::string>{"note 3", "note 4"}));
  EXPECT_EQ(emulator.device().notes_dropped(), 3u);
  EXPECT_EQ(emulator.violations(), (std::vector<std::string>{"violation 0", "violation 1"}));
  EXPECT_EQ(emulator.device().violations_dropped(), 3u);
  EXPECT_EQ(emulator.device().dropped_violations_line(),
            "3 more violations after the first 2 were counted but not kept");
}

// A dropped violation is never silent: the report's last line counts it, and
// the reporter heard only the kept ones.
TEST(EmulatorHistory, ViolationsPastTheLimitAreCountedNotReported) {
  Emulator emulator;
  std::vector<std::string> reported;
  emulator.device().set_reporter([&](bool violation, const std::string& what) {
    if (violation) reported.push_back(what);
  });
  emulator.set_history_limits({.violations = 1});
  EXPECT_EQ(emulator.device().dropped_violations_line(), "");
  emulator.device().violation("first");
  emulator.device().violation("second");
  EXPECT_EQ(reported, std::vector<std::string>{"first"});
  EXPECT_EQ(emulator.device().dropped_violations_line(), "1 more violation after the first 1 was counted but not kept");
}

}  // namespace
}  // namespace zor::emulator
