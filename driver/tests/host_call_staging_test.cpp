// Staging a call's bytes in the arena: input length checks, copies in and out,
// gaps, poison, the command word, batches, the overlap test and the streaming
// schedule, and the refusal of anything reaching outside a page or an image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "host_call_staging.hpp"
#include "host_session_fixture.hpp"
#include "streaming_schedule.hpp"

namespace zor::driver {
namespace {

using testing::Bytes;
using testing::call;
using testing::counting;
using testing::slice;

// Used as an offset so that adding a size overflows: MAX + 2 wraps to 1 in 64 bits, which an
// unchecked bound would accept as being in range.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// An arena of 3 * 64 bytes with page 0 at 0 (64 bytes) and page 1 at 128 (40 bytes).
class StagingTest : public ::testing::Test {
 public:
  // Builds the arena and the page map anew on each call, so a test can call it again to get a
  // zeroed arena and the two original pages.
  void SetUp() override {
    auto allocated = HostBuffer::allocate(linux_platform(), 192);
    ASSERT_TRUE(allocated);
    // Page 1 ends at 128 + 40 = 168, so bytes 64 to 127 and 168 to 191 lie in the arena but in no
    // page. A write that misses its page can thus still land in memory that whole() compares.
    pages.emplace(SessionPages{std::move(*allocated), {{0, {0, 64}}, {1, {128, 40}}}});
  }
  Bytes bytes(std::size_t first, std::size_t size) const {
    auto span = pages->arena.bytes().subspan(first, size);
    return Bytes(span.begin(), span.end());
  }
  Bytes whole() const { return bytes(0, pages->arena.size()); }
  void fill(std::uint8_t value) { std::fill(pages->arena.bytes_mut().begin(), pages->arena.bytes_mut().end(), value); }

  std::optional<SessionPages> pages;
};

TEST_F(StagingTest, InputLengthMustMatchTheLargestEnd) {
  // A slice gives page, offset in the page, offset in the image and size. Both slices of "sum"
  // start at image offset 0 and may share bytes, so the expected length is the larger end, 8, and
  // not the sum of the sizes, 12. A call without inputs expects 0 bytes.
  const auto two = call("sum", 1, 1, {slice(0, 0, 0, 8), slice(1, 0, 0, 4)}, {});
  const auto none = call("tick", 2, 1, {}, {});
  struct Row {
    const package::HostCall* call;
    std::size_t length;
    std::optional<std::string> error;
  };
  for (const Row& row : std::vector<Row>{{&two, 8, {}},
                                         {&two, 7, "sum expects 8 bytes"},
                                         {&two, 9, "sum expects 8 bytes"},
                                         {&none, 0, {}},
                                         {&none, 1, "tick expects 0 bytes"}}) {
    // Zeroed before each row, because an accepted row leaves its input behind and the refused rows
    // compare the whole arena with zero.
    fill(0);
    auto copied = copy_input(*pages, *row.call, counting(row.length));
    if (!row.error) {
      EXPECT_TRUE(copied) << row.call->name << " " << row.length;
      continue;
    }
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), DriverError::invalid(*row.error));
    EXPECT_EQ(whole(), Bytes(192, 0)) << "nothing copied";
  }
}

TEST_F(StagingTest, CopiesEachInputSliceToItsPlace) {
  const auto sum = call("sum", 1, 1, {slice(1, 30, 2, 6), slice(0, 5, 0, 3)}, {});
  ASSERT_TRUE(copy_input(*pages, sum, counting(8)));
  // Page 1 starts at 128, so page offset 30 is arena offset 158. The slice takes the image from
  // offset 2, and as the input counts up from 1, its first byte is 3.
  EXPECT_EQ(bytes(158, 6), (Bytes{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(bytes(5, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(bytes(0, 5), Bytes(5, 0));
  EXPECT_EQ(bytes(164, 28), Bytes(28, 0));
}

TEST_F(StagingTest, OutputImageLeavesGapsZeroAndLaterSlicesWin) {
  // Gives each arena byte its own offset as its value, which fits because 192 is below 256. An
  // output byte then names the place it was copied from.
  std::iota(pages->arena.bytes_mut().begin(), pages->arena.bytes_mut().end(), std::uint8_t{0});
  const auto gap = call("gap", 1, 1, {}, {slice(0, 10, 0, 4), slice(1, 0, 8, 4)});
  // The image is 12 bytes long, the larger of the ends 4 and 12. Bytes 4 to 7 are covered by no
  // slice and must be zero.
  EXPECT_EQ(copy_output(*pages, gap), (Bytes{10, 11, 12, 13, 0, 0, 0, 0, 128, 129, 130, 131}));
  const auto overlap = call("overlap", 1, 1, {}, {slice(0, 0, 0, 4), slice(0, 20, 2, 2)});
  // The second slice writes image bytes 2 and 3 after the first, so 20 and 21 replace 2 and 3.
  EXPECT_EQ(copy_output(*pages, overlap), (Bytes{0, 1, 20, 21}));
  EXPECT_EQ(copy_output(*pages, call("none", 1, 1, {}, {})), Bytes{});
}

TEST_F(StagingTest, OutputIntoTheCallersBufferIsTheOutputImage) {
  // Whatever the buffer held, it ends up as the image copy_output builds:
  // gaps zeroed, later slices winning, slices in any order.
  std::iota(pages->arena.bytes_mut().begin(), pages->arena.bytes_mut().end(), std::uint8_t{0});
  // The out-of-order rows are the hard ones, since gaps can't be zeroed by simply walking forward.
  // In the overlapping one, page 1 fills image bytes 6 to 9 first, then page 0 covers 0 to 7, so
  // bytes 6 and 7 must end as 16 and 17.
  const package::HostCall calls[] = {
      call("gap", 1, 1, {}, {slice(0, 10, 0, 4), slice(1, 0, 8, 4)}),
      call("leading gap and tail", 1, 1, {}, {slice(0, 10, 3, 4), slice(0, 30, 12, 0), slice(1, 0, 9, 2)}),
      call("overlap", 1, 1, {}, {slice(0, 0, 0, 4), slice(0, 20, 2, 2)}),
      call("out of order", 1, 1, {}, {slice(1, 0, 8, 4), slice(0, 10, 0, 4), slice(0, 40, 2, 1)}),
      call("out of order, overlapping", 1, 1, {}, {slice(1, 0, 6, 4), slice(0, 10, 0, 8), slice(0, 40, 14, 2)}),
      call("none", 1, 1, {}, {}),
  };
  for (const auto& c : calls) {
    const auto expected = copy_output(*pages, c);
    ASSERT_TRUE(expected) << c.name;
    // Filled with a nonzero value so that a gap left unwritten shows up as 0xEE.
    Bytes output(expected->size(), 0xEE);
    ASSERT_TRUE(copy_output_into(*pages, c, output)) << c.name;
    EXPECT_EQ(output, *expected) << c.name;
  }
  // A buffer of the wrong length is refused before anything is written, so its fill must survive.
  Bytes wrong(5, 0xEE);
  EXPECT_EQ(copy_output_into(*pages, calls[0], wrong).error(),
            DriverError::invalid("gap output image is 12 bytes, not 5"));
  EXPECT_EQ(wrong, Bytes(5, 0xEE));
}

TEST_F(StagingTest, PoisonCoversExactlyTheOutputSlices) {
  const auto out = call("out", 1, 1, {}, {slice(0, 2, 0, 3), slice(1, 39, 3, 1)});
  ASSERT_TRUE(poison_output(*pages, out));
  Bytes expected(192, 0);
  // Offsets 2 to 4 are the slice on page 0, and 167 is 128 + 39, the last byte of page 1. The
  // neighbouring bytes must stay zero.
  expected[2] = expected[3] = expected[4] = expected[167] = 0xA5;
  EXPECT_EQ(whole(), expected);
  ASSERT_TRUE(poison_output(*pages, call("none", 1, 1, {}, {})));
  EXPECT_EQ(whole(), expected);
}

TEST_F(StagingTest, CommandWordIsLittleEndianAtItsOffset) {
  // 258 is 0x0102, so the low byte 2 comes first, at arena offset 128 + 4 = 132, followed by 1 and
  // two zeros.
  ASSERT_TRUE(write_command_word(*pages, 1, 4, 258));
  EXPECT_EQ(bytes(130, 6), (Bytes{0, 0, 2, 1, 0, 0}));
  // 36 + 4 is exactly the page's 40 bytes, the highest offset that is accepted; 37 is refused in
  // the table further down.
  ASSERT_TRUE(write_command_word(*pages, 1, 36, 0xA1B2C3D4));  // the last four bytes of the page
  EXPECT_EQ(bytes(164, 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST_F(StagingTest, CapturedSlicesAreCounted) {
  std::iota(pages->arena.bytes_mut().begin(), pages->arena.bytes_mut().end(), std::uint8_t{0});
  StreamedOutput output{Bytes(6, 0), 0};
  ASSERT_TRUE(capture_output_slice(*pages, slice(0, 7, 4, 2), output));
  ASSERT_TRUE(capture_output_slice(*pages, slice(1, 0, 0, 1), output));
  // The count is of slices, not bytes: three bytes arrived in two slices. The slices came in
  // reverse image order, and bytes 1 to 3, which neither covers, keep their zeros.
  EXPECT_EQ(output, (StreamedOutput{Bytes{128, 0, 0, 0, 7, 8}, 2}));
}

// Every way a slice or the command word can miss its page or image is refused
// before a byte moves, and the arena and image stay as they were.
TEST_F(StagingTest, RefusesAnythingOutsideItsPageOrImage) {
  struct Row {
    std::string name;
    // Takes the fixture as an argument so that each row acts on the arena rebuilt for it. Calls
    // that return a value are mapped to an empty Result to share this signature.
    std::function<Result<>(StagingTest&)> stage;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"input page missing",
       [](StagingTest& t) { return copy_input(*t.pages, call("c", 1, 1, {slice(5, 0, 0, 1)}, {}), Bytes(1)); },
       "missing input page"},
      {"input past its page",
       [](StagingTest& t) { return copy_input(*t.pages, call("c", 1, 1, {slice(1, 39, 0, 2)}, {}), Bytes(2)); },
       "input slice outside its page"},
      {"input page offset near 2^64",
       [](StagingTest& t) { return copy_input(*t.pages, call("c", 1, 1, {slice(0, MAX, 0, 2)}, {}), Bytes(2)); },
       "input slice outside its page"},
      {"input image end beyond 2^64",
       [](StagingTest& t) { return copy_input(*t.pages, call("c", 1, 1, {slice(0, 0, MAX, 2)}, {}), Bytes(2)); },
       "input slice end out of range"},
      {"input slice past the image",
       [](StagingTest& t) { return copy_input_slice(*t.pages, slice(0, 0, 6, 4), Bytes(8)); },
       "input slice outside the input image"},
      {"input slice at 2^64 of the image",
       [](StagingTest& t) { return copy_input_slice(*t.pages, slice(0, 0, MAX, 1), Bytes(8)); },
       "input slice outside the input image"},
      {"page range past the arena",
       [](StagingTest& t) {
         // The slice itself fits its page, but the page runs to 180 + 40 = 220 in an arena of 192
         // bytes. The page's own range must therefore be checked against the arena as well.
         t.pages->map[2] = {180, 40};
         return copy_input_slice(*t.pages, slice(2, 0, 0, 1), Bytes(1));
       },
       "input slice outside its page"},
      {"poison past its page",
       [](StagingTest& t) { return poison_output(*t.pages, call("c", 1, 1, {}, {slice(0, 60, 0, 5)})); },
       "output slice outside its page"},
      {"poison page missing",
       [](StagingTest& t) { return poison_output(*t.pages, call("c", 1, 1, {}, {slice(4, 0, 0, 1)})); },
       "missing output page"},
      {"output past its page",
       [](StagingTest& t) {
         return copy_output(*t.pages, call("c", 1, 1, {}, {slice(1, 0, 0, 41)})).map([](auto&&) {});
       },
       "output slice outside its page"},
      {"output image end beyond 2^64",
       [](StagingTest& t) {
         // MAX - 1 + 2 is 2^64, which would wrap to an image length of 0, so the end has to be
         // checked before the image is sized.
         return copy_output(*t.pages, call("c", 1, 1, {}, {slice(1, 0, MAX - 1, 2)})).map([](auto&&) {});
       },
       "output slice end out of range"},
      {"capture past the image",
       [](StagingTest& t) {
         StreamedOutput output{Bytes(4, 0), 0};
         // The page has room for these four bytes; it is the image that is too short, as 2 + 4 = 6
         // exceeds its 4 bytes.
         return capture_output_slice(*t.pages, slice(0, 0, 2, 4), output);
       },
       "output slice outside the output image"},
      {"capture page missing",
       [](StagingTest& t) {
         StreamedOutput output{Bytes(4, 0), 0};
         return capture_output_slice(*t.pages, slice(3, 0, 0, 4), output);
       },
       "missing output page"},
      {"command page missing", [](StagingTest& t) { return write_command_word(*t.pages, 9, 0, 1); },
       "missing command page"},
      {"command word past its page", [](StagingTest& t) { return write_command_word(*t.pages, 1, 37, 1); },
       "command word outside its page"},
      {"command offset near 2^64", [](StagingTest& t) { return write_command_word(*t.pages, 0, MAX - 1, 1); },
       "command word outside its page"},
  };
  for (const Row& row : rows) {
    // Starts over for each row, because one row adds a page to the map that later rows must not
    // see.
    SetUp();
    // A value that differs from zero and from the 0xA5 poison, so a stray copy, clear or poison
    // write changes the arena visibly.
    fill(0x11);
    auto staged = row.stage(*this);
    ASSERT_FALSE(staged) << row.name;
    EXPECT_EQ(staged.error(), DriverError::invalid(row.text)) << row.name;
    EXPECT_EQ(whole(), Bytes(192, 0x11)) << row.name;
  }
}

TEST(HostBatchRanges, CutsSliceListsIntoBatches) {
  using Batches = std::vector<HostBatch>;
  // With no list, each slice is a batch of its own. A list gives the end of each batch, and a
  // batch starts where the one before it ended, so {2, 5} cuts five slices into 0 to 2 and 2 to 5,
  // ends excluded.
  EXPECT_EQ(host_batch_ranges({}, 3), (Batches{{0, 1}, {1, 2}, {2, 3}}));
  const std::vector<std::uint32_t> two{2, 5};
  EXPECT_EQ(host_batch_ranges(two, 5), (Batches{{0, 2}, {2, 5}}));
  EXPECT_EQ(host_batch_ranges({}, 0), Batches{});
  const std::vector<std::uint32_t> one{3};
  EXPECT_EQ(host_batch_ranges(one, 3), (Batches{{0, 3}}));
}

TEST(HostCallReusesStorage, FindsSlicesSharingPageBytes) {
  struct Row {
    std::string name;
    std::vector<package::HostSlice> inputs;
    std::vector<package::HostSlice> outputs;
    bool reuses;
  };
  // Only page and page offset count, and ends are exclusive: 0 to 16 and 16 to 32 are apart, but a
  // start at 15 shares a byte. An empty slice counts when strictly inside another, at 5 of 0 to
  // 10, but not at its end. In the saturating row, MAX - 4 + 16 is held at MAX and so reaches past
  // MAX - 1; wrapped, it would be 11 and the overlap would be missed.
  const std::vector<Row> rows = {
      {"adjacent input and output", {slice(0, 0, 0, 16)}, {slice(0, 16, 0, 16)}, false},
      {"input and output share a byte", {slice(0, 0, 0, 16)}, {slice(0, 15, 0, 16)}, true},
      {"same place on different pages", {slice(0, 0, 0, 16)}, {slice(1, 0, 0, 16)}, false},
      {"two inputs overlap", {slice(0, 0, 0, 8), slice(0, 4, 8, 8)}, {}, true},
      {"two outputs overlap", {}, {slice(2, 0, 0, 8), slice(2, 7, 8, 8)}, true},
      {"empty slice inside an occupied range", {slice(0, 0, 0, 10)}, {slice(0, 5, 0, 0)}, true},
      {"empty slice at the end of an occupied range", {slice(0, 0, 0, 10)}, {slice(0, 10, 0, 0)}, false},
      {"ends saturate at 2^64", {slice(0, MAX - 4, 0, 16)}, {slice(0, MAX - 1, 0, 1)}, true},
      {"no slices", {}, {}, false},
  };
  for (const Row& row : rows) {
    auto c = call("c", 1, 1, row.inputs, row.outputs);
    EXPECT_EQ(host_call_reuses_storage(c), row.reuses) << row.name;
  }
}

// Work falls on even phases: input batch b moves in phase 2 * b, and output batch b in phase 2 *
// inputs + 2 + 2 * b. With two input batches the outputs therefore come in phases 6 and 8, and
// phase 4 stays empty between the two groups.
TEST(StreamingStep, FollowsThePhaseSchedule) {
  using Kind = StreamingStep::Kind;
  auto in = [](std::size_t batch) { return StreamingStep{Kind::Input, batch}; };
  auto out = [](std::size_t batch) { return StreamingStep{Kind::Output, batch}; };
  const StreamingStep none{};
  // Two input batches, two output batches, nine phases.
  const std::vector<StreamingStep> nine{in(0), none, in(1), none, none, none, out(0), none, out(1)};
  // The arguments are the phase, the number of input batches and the number of output batches.
  for (std::uint32_t p = 0; p < nine.size(); ++p) EXPECT_EQ(streaming_step(p, 2, 2), nine[p]) << "phase " << p;
  // Phases beyond the last output batch move nothing.
  EXPECT_EQ(streaming_step(10, 2, 2), none);
  // A phase above the signed 32-bit range must still be read as far past the end and not as a
  // negative or wrapped one.
  EXPECT_EQ(streaming_step(4000000000u, 2, 2), none);
  // No inputs: phase 0 moves nothing, phase 2 captures output batch 0.
  EXPECT_EQ(streaming_step(0, 0, 1), none);
  EXPECT_EQ(streaming_step(2, 0, 1), out(0));
  // Three input batches of one slice each move in phases 0, 2 and 4.
  EXPECT_EQ(streaming_step(4, 3, 1), in(2));
}

}  // namespace
}  // namespace zor::driver
