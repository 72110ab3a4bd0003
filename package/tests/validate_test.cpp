/*
 * Holds Application::validate to its rules, their exact messages and the order in which they are
 * checked. Each row of the main table changes a fresh rich_application in one way and expects
 * either success or one message; rows often come in pairs, one at a boundary and one just past it.
 * A second table has one break for each of five later rules, and every combination of them must
 * report the earliest. The last tests cover a default application and the batch check called
 * directly.
 */
#include "zor/package/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "fixtures.hpp"
#include "zor/package/application.hpp"

namespace zor::package {
namespace {

using testing::rich_application;

struct Case {
  const char* what;
  // Edits a fresh valid application in place, so rows do not depend on one another.
  std::function<void(Application&)> change;
  const char* message;  // nullptr: the application stays valid
};

// There are no file bytes, so only the rules on addresses can fail.
Segment segment_at(std::uint32_t address, std::uint32_t size) { return Segment{address, size, 0, 0, 0, 0}; }

// Tile 5 with the given segments, added to a valid application.
std::function<void(Application&)> with_tile_5(std::vector<Segment> segments) {
  // The segments are captured by copy because the function is kept in a table and runs long after
  // this call has returned.
  return [segments](Application& app) { app.tiles.push_back(TileImage{5, 0, 0, 0, segments}); };
}

// The first call is the one named "graph" in the messages; calls[1] is "idle". Rows that clear the
// calls must not use this afterwards.
HostCall& graph(Application& app) { return app.host_exchange.calls[0]; }

// Tile memory runs from 0x4c000 up to but not including 0xe8000: a size of 0x9c000 from its start
// fits and 0x9c001 does not. Segment ends are exclusive too, so segments that touch do not
// overlap. Blob 1 holds 64 bytes, so 8 file bytes may start at 56 but not at 57. Overlaps are
// reported in address order, with the shorter segment first when both start together, however the
// tile lists them.
const Case cases[] = {
    {"the valid application", [](Application&) {}, nullptr},
    {"no tiles", [](Application& app) { app.tiles.clear(); }, "application has no tiles"},
    {"no tiles is checked first",
     [](Application& app) {
       app.tiles.clear();
       // Offset 0x13 would fail the rule on config writes, had the missing tiles not been reported
       // already.
       app.device_config_writes.push_back({0x13, 0});
     },
     "application has no tiles"},

    {"config writes at distinct aligned offsets, same value",
     [](Application& app) {
       // Only the offsets must differ; equal values are allowed.
       app.device_config_writes = {{0x10, 1}, {0x14, 1}};
     },
     nullptr},
    {"config write offset repeated",
     [](Application& app) {
       // A repeated offset is refused even though the values differ.
       app.device_config_writes = {{0x10, 1}, {0x10, 2}};
     },
     "unaligned or duplicate device configuration write"},
    {"config write offset unaligned",
     [](Application& app) {
       // An even offset is not enough: 0x10 and 0x14 pass, 0x12 does not.
       app.device_config_writes = {{0x12, 1}};
     },
     "unaligned or duplicate device configuration write"},
    {"config writes come before tiles",
     [](Application& app) {
       app.device_config_writes = {{0x12, 1}};
       // The copy repeats a tile number, a fault of a later rule that must not be the one
       // reported.
       app.tiles.push_back(app.tiles[0]);
     },
     "unaligned or duplicate device configuration write"},

    {"physical tile repeated, before its segments are looked at",
     [](Application& app) {
       // The segment's address of 0 lies below tile memory, but the repeated number is found
       // first.
       app.tiles.push_back(TileImage{9, 0, 0, 0, {segment_at(0, 0)}});
     },
     "duplicate physical tile 9"},
    {"segment filling the window exactly", with_tile_5({segment_at(0x4c000, 0x9c000)}), nullptr},
    {"segment one byte past the window", with_tile_5({segment_at(0x4c000, 0x9c001)}), "invalid segment on tile 5"},
    {"segment below the window", with_tile_5({segment_at(0x4bfff, 0x10)}), "invalid segment on tile 5"},
    {"segment end overflows 32 bits", with_tile_5({segment_at(0xfffff000, 0x2000)}), "segment address overflow"},
    {"segment end at exactly 2^32 - 1 is in range of 32 bits", with_tile_5({segment_at(0xfffff000, 0xfff)}),
     "invalid segment on tile 5"},
    {"file size above memory size", with_tile_5({Segment{0x4c000, 0x10, 0, 0, 0x11, 0}}), "invalid segment on tile 5"},
    {"blob index equal to the blob count", with_tile_5({Segment{0x4c000, 0x10, 2, 0, 0, 0}}),
     "invalid segment on tile 5"},
    {"file bytes ending exactly at the blob's end", with_tile_5({Segment{0x4c000, 0x10, 1, 56, 8, 0}}), nullptr},
    {"file bytes one past the blob's end", with_tile_5({Segment{0x4c000, 0x10, 1, 57, 8, 0}}),
     "invalid segment on tile 5"},
    {"blob offset plus file size overflows 64 bits",
     with_tile_5({Segment{0x4c000, 0x10, 1, std::numeric_limits<std::uint64_t>::max() - 3, 8, 0}}),
     "invalid segment on tile 5"},

    {"segments that touch", with_tile_5({segment_at(0x4c000, 0x100), segment_at(0x4c100, 0x100)}), nullptr},
    {"overlapping segments", with_tile_5({segment_at(0x4c000, 0x100), segment_at(0x4c0f0, 0x110)}),
     "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c0f0..0x4c200"},
    {"overlapping segments listed the other way round",
     with_tile_5({segment_at(0x4c0f0, 0x110), segment_at(0x4c000, 0x100)}),
     "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c0f0..0x4c200"},
    {"zero-size segment inside another", with_tile_5({segment_at(0x4c000, 0x100), segment_at(0x4c010, 0)}), nullptr},
    {"same start: sorted by end", with_tile_5({segment_at(0x4c000, 0x200), segment_at(0x4c000, 0x100)}),
     "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
    {"a tile without segments", with_tile_5({}), nullptr},

    {"binding with an empty name", [](Application& app) { app.inputs[0].name.clear(); }, "empty or duplicate binding "},
    {"weight named like an output", [](Application& app) { app.weights[0].name = "y"; },
     "empty or duplicate binding y"},
    {"slice size of 2^32", [](Application& app) { app.inputs[0].slices[0].size = 0x100000000; },
     "binding x slice is too large"},
    {"slice end overflows 32 bits",
     [](Application& app) {
       // 0xffffff00 + 0x100 is exactly 2^32, one more than 32 bits can hold, so this is an
       // overflow and not just a slice outside the window.
       app.inputs[0].slices[0] = RegionSlice{0, 0xffffff00, 0, 0x100};
     },
     "binding address overflow"},
    {"slice on a tile no image carries", [](Application& app) { app.inputs[0].slices[0].tile = 4; },
     "binding x references invalid tile memory"},
    {"slice below the window", [](Application& app) { app.inputs[0].slices[0].tile_address = 0x4bfff; },
     "binding x references invalid tile memory"},
    {"slice ending at the window's end",
     [](Application& app) {
       // 0xe7ff0 + 0x10 = 0xe8000, the exclusive end of tile memory.
       app.inputs[0].slices[0] = {0, 0xe7ff0, 0, 0x10};
     },
     nullptr},
    {"slice one byte past the window",
     [](Application& app) {
       app.inputs[0].slices[0] = {0, 0xe7ff0, 0, 0x11};
     },
     "binding x references invalid tile memory"},

    {"two pages with one index", [](Application& app) { app.host_exchange.pages[1].index = 1; },
     "invalid host page table"},
    {"attach order naming a missing page", [](Application& app) { app.host_exchange.attach_order.push_back(9); },
     "invalid host page table"},
    {"attach order naming a page twice", [](Application& app) { app.host_exchange.attach_order.push_back(2); },
     nullptr},

    {"no calls: the command page is not checked",
     [](Application& app) {
       app.host_exchange.calls.clear();
       // The command page matters only when there are calls; further down, page 3 is refused
       // because the calls are still there.
       app.host_exchange.command_page = 42;
     },
     nullptr},
    {"command word ending at its page's end",
     [](Application& app) {
       // The command word takes 4 bytes, and 12 + 4 = 16 just fits the shrunken page. The graph's
       // output is on this page as well and is cut to 16 bytes, or it would exceed the page and
       // fail a later rule.
       app.host_exchange.pages[1].size = 16;
       app.host_exchange.command_page = 2;
       app.host_exchange.command_offset = 12;
       graph(app).outputs[0].size = 16;
     },
     nullptr},
    {"command word one byte past its page's end",
     [](Application& app) {
       app.host_exchange.pages[1].size = 16;
       app.host_exchange.command_page = 2;
       // 13 + 4 = 17, one more than the page's 16 bytes.
       app.host_exchange.command_offset = 13;
       graph(app).outputs[0].size = 16;
     },
     "invalid host startup protocol"},
    {"command page missing", [](Application& app) { app.host_exchange.command_page = 3; },
     "invalid host startup protocol"},
    {"command offset overflowing 64 bits",
     [](Application& app) { app.host_exchange.command_offset = std::numeric_limits<std::uint64_t>::max() - 1; },
     "invalid host startup protocol"},

    {"call without invocations", [](Application& app) { app.host_exchange.calls[1].invocations = 0; },
     "host call idle has no invocations"},
    {"input batch ends [2, 5] over 5 inputs",
     [](Application& app) {
       graph(app).inputs.assign(5, HostSlice{1, 0, 0, 1});
       // Each entry is the index one past the last slice of a batch, so these two batches are
       // slices 0 to 1 and 2 to 4.
       graph(app).input_batch_ends = {2, 5};
     },
     nullptr},
    {"input batch ends repeating",
     [](Application& app) {
       graph(app).inputs.assign(5, HostSlice{1, 0, 0, 1});
       // The second 2 would make an empty batch, so the ends must strictly increase.
       graph(app).input_batch_ends = {2, 2, 5};
     },
     "host call graph has invalid input batch boundary 2"},
    {"input batch end 0",
     [](Application& app) {
       graph(app).inputs.assign(5, HostSlice{1, 0, 0, 1});
       // The first batch starts at slice 0, so an end of 0 would leave it empty.
       graph(app).input_batch_ends = {0, 5};
     },
     "host call graph has invalid input batch boundary 0"},
    {"input batch end past the inputs",
     [](Application& app) {
       graph(app).inputs.assign(5, HostSlice{1, 0, 0, 1});
       graph(app).input_batch_ends = {2, 6};
     },
     "host call graph has invalid input batch boundary 6"},
    {"input batches short of the inputs",
     [](Application& app) {
       graph(app).inputs.assign(5, HostSlice{1, 0, 0, 1});
       // Each end is in order and in range, but slice 4 belongs to no batch. The last end must
       // equal the number of slices.
       graph(app).input_batch_ends = {2, 4};
     },
     "host call graph input batches cover 4 of 5 slices"},
    {"output batches short of the outputs",
     [](Application& app) {
       // The batch ends are left as they were and still cover only the first output.
       graph(app).outputs.push_back(HostSlice{2, 64, 0, 1});
     },
     "host call graph output batches cover 1 of 2 slices"},
    {"batch ends are checked before slices",
     [](Application& app) {
       graph(app).output_batch_ends = {3};
       // The missing page is a fault as well, but one that is reported only once the batches are
       // sound.
       graph(app).inputs[0].page = 7;
     },
     "host call graph has invalid output batch boundary 3"},
    {"slice on a missing page", [](Application& app) { graph(app).outputs[0].page = 7; },
     "host call graph references missing page"},
    {"slice ending at its page's end",
     [](Application& app) {
       // 192 + 64 = 256, the size of page 2; starting at 193 in the next row gives 257.
       graph(app).outputs[0] = HostSlice{2, 192, 0, 64};
     },
     nullptr},
    {"slice one byte past its page's end",
     [](Application& app) {
       graph(app).outputs[0] = HostSlice{2, 193, 0, 64};
     },
     "host call graph exceeds page bounds"},
    {"slice end overflowing 64 bits",
     [](Application& app) {
       // Offset plus size would wrap to 1 and seem to fit the page.
       graph(app).inputs[0] = HostSlice{1, std::numeric_limits<std::uint64_t>::max(), 0, 2};
     },
     "host call graph exceeds page bounds"},
};

TEST(Validate, RulesInOrder) {
  for (const Case& c : cases) {
    Application app = rich_application();
    c.change(app);
    const auto result = app.validate();
    if (c.message == nullptr) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().to_string();
    } else {
      // This has to be ASSERT: error() below may only be read when there is no value.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), PackageError::invalid(c.message)) << c.what;
    }
  }
}

// One break of each rule from the tiles on, in the order the rules run; each
// break fails its own rule only.
struct Break {
  const char* rule;
  std::function<void(Application&)> apply;
  const char* message;
};
// The position in this table is the expected precedence, so a new rule must be inserted where
// validate() checks it. The breaks touch separate fields and can be applied on top of one another.
// The added tile has no segments, which is valid, so its number is its only fault.
const Break later_rules[] = {
    {"tiles",
     [](Application& app) {
       app.tiles.push_back(TileImage{9, 0, 0, 0, {}});
     },
     "duplicate physical tile 9"},
    {"bindings", [](Application& app) { app.weights[0].name = "y"; }, "empty or duplicate binding y"},
    {"host page table", [](Application& app) { app.host_exchange.attach_order.push_back(9); },
     "invalid host page table"},
    {"startup protocol", [](Application& app) { app.host_exchange.command_page = 3; }, "invalid host startup protocol"},
    {"host calls", [](Application& app) { app.host_exchange.calls[1].invocations = 0; },
     "host call idle has no invocations"},
};

TEST(Validate, OfSeveralBrokenRulesTheEarliestIsReported) {
  // Five rules give 31 combinations. Bit n stands for later_rules[n]: combination 10 has bits 1
  // and 3, so it breaks the bindings and the startup protocol, and the binding message is
  // expected. Counting starts at 1 because 0 breaks nothing.
  constexpr std::size_t RULES = std::size(later_rules);
  // Every non-empty combination of breaks.
  for (unsigned combination = 1; combination < (1u << RULES); ++combination) {
    Application app = rich_application();
    std::string broken;
    const Break* earliest = nullptr;
    for (std::size_t rule = 0; rule < RULES; ++rule) {
      if ((combination & (1u << rule)) == 0) continue;
      later_rules[rule].apply(app);
      broken += std::string(broken.empty() ? "" : ", ") + later_rules[rule].rule;
      // The rules are visited in ascending order, so the first one applied is the earliest.
      if (earliest == nullptr) earliest = &later_rules[rule];
    }
    SCOPED_TRACE(broken);
    const auto result = app.validate();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PackageError::invalid(earliest->message));
  }
}

TEST(Validate, DefaultApplicationHasNoTiles) {
  EXPECT_EQ(Application{}.validate().error(), PackageError::invalid("application has no tiles"));
}

TEST(Validate, HostBatchEndsOnTheirOwn) {
  HostCall call;
  call.name = "c";
  // An empty list means no batching and is accepted for any of these slices, here 3. Once there
  // are ends, they must cover every slice: {1, 3} suits 3 slices but leaves one of 4 uncovered.
  const std::vector<std::uint32_t> none;
  EXPECT_TRUE(validate_host_batch_ends(call, "output", none, 3).has_value());
  const std::vector<std::uint32_t> ends = {1, 3};
  EXPECT_TRUE(validate_host_batch_ends(call, "output", ends, 3).has_value());
  EXPECT_EQ(validate_host_batch_ends(call, "output", ends, 4).error(),
            PackageError::invalid("host call c output batches cover 3 of 4 slices"));
}

}  // namespace
}  // namespace zor::package
