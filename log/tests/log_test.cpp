/*
 * Checks that fields are evaluated lazily, captured with their types and rendered in order. Two
 * tests expect no sink to be installed, so other tests in the process must leave none behind.
 */
#include <gtest/gtest.h>

#include "zor/log/capture.hpp"
#include "zor/log/log.hpp"

namespace zor::log {
namespace {

TEST(Log, WithoutSinkFieldsAreNotEvaluated) {
  ASSERT_EQ(installed_sink(), nullptr);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("text");
  };
  ZOR_EVENT(Level::Info, "zor_driver", "message", {"field", costly()});
  EXPECT_EQ(evaluated, 0);
}

TEST(Log, CapturingSinkRecordsEventsAndRestoresPrevious) {
  {
    CapturingSink capture;
    ZOR_EVENT(Level::Debug, "zor_package", "read", {"count", std::uint64_t{3}}, {"path", "/dev/zor0"});
    ASSERT_EQ(capture.events().size(), 1u);
    const auto& event = capture.events()[0];
    EXPECT_EQ(event.level, Level::Debug);
    EXPECT_EQ(event.target, "zor_package");
    EXPECT_EQ(event.message, "read");
    EXPECT_EQ(event.number("count"), 3u);
    EXPECT_EQ(event.text("path"), "/dev/zor0");
    // The field exists but holds text, and the lookup does not convert between kinds.
    EXPECT_EQ(event.number("path"), std::nullopt);
    EXPECT_FALSE(event.has("missing"));
  }
  // The capture's scope has ended, so its destructor has put back the null sink.
  EXPECT_EQ(installed_sink(), nullptr);
}

TEST(Log, FormatEventListsFieldsInOrder) {
  // A bare 0 would also convert to const char* and make the Field constructor ambiguous, hence the
  // explicit std::uint64_t.
  Field fields[] = {{"register", "0x302c"}, {"expected", std::uint64_t{0}}};
  Event event{Level::Trace, "zor_driver", "waiting for HSP mark", fields};
  EXPECT_EQ(format_event(event), "waiting for HSP mark register=0x302c expected=0");
}

}  // namespace
}  // namespace zor::log
