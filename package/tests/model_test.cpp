/*
 * Holds the package model in place from two sides: the section sizes of the generated Cap'n Proto
 * structs, which the encoded layout depends on, and the defaults and copy behaviour of the
 * in-memory types that reads produce and digests cover.
 */
#include <capnp/common.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zor/package/application.hpp"
#include "zor/package/package.capnp.h"

namespace zor::package {
namespace {

TEST(Schema, GeneratedSectionSizesMatchTheWireLayout) {
  struct Expected {
    const char* name;
    capnp::_::StructSize actual;
    std::uint16_t data_words;
    std::uint16_t pointers;
  };
  // Sizes are 64-bit data words, then pointers. The in-memory HostExchange fits its row: two
  // 32-bit values and a 64-bit one fill two words, and three lists take three pointers.
  const Expected cases[] = {
      {"Application", capnp::_::structSize<wire::Application>(), 2, 11},
      {"Blob", capnp::_::structSize<wire::Blob>(), 2, 2},
      {"TileImage", capnp::_::structSize<wire::TileImage>(), 2, 1},
      {"Segment", capnp::_::structSize<wire::Segment>(), 4, 0},
      {"Binding", capnp::_::structSize<wire::Binding>(), 0, 4},
      {"RegionSlice", capnp::_::structSize<wire::RegionSlice>(), 3, 0},
      {"HostPage", capnp::_::structSize<wire::HostPage>(), 2, 0},
      {"HostSlice", capnp::_::structSize<wire::HostSlice>(), 4, 0},
      {"HostCall", capnp::_::structSize<wire::HostCall>(), 2, 5},
      {"HostExchange", capnp::_::structSize<wire::HostExchange>(), 2, 3},
      {"EntryPoint", capnp::_::structSize<wire::EntryPoint>(), 1, 1},
      {"DeviceConfigWrite", capnp::_::structSize<wire::DeviceConfigWrite>(), 1, 0},
  };
  for (const auto& c : cases) {
    // Cap'n Proto may wrap these counts in unit types; dividing by the unit and calling unbound()
    // leaves a plain integer to compare.
    EXPECT_EQ(capnp::unbound(c.actual.data / capnp::WORDS), c.data_words) << c.name;
    EXPECT_EQ(capnp::unbound(c.actual.pointers / capnp::POINTERS), c.pointers) << c.name;
  }
}

TEST(Model, Defaults) {
  const Application app;
  // The version is hashed into the build digest, so changing this default also changes the digest
  // of a default Application.
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.weights.empty() && app.entry_points.empty() && app.device_config_writes.empty());
  EXPECT_TRUE(app.blob_indices().empty());
  // Equality with another default object says nothing about the values themselves, so the fields
  // are checked one by one below.
  EXPECT_EQ(app.host_exchange, HostExchange{});
  const HostExchange exchange;
  EXPECT_EQ(exchange.startup_mark, 0u);
  EXPECT_EQ(exchange.command_page, 0u);
  EXPECT_EQ(exchange.command_offset, 0u);
  EXPECT_TRUE(exchange.pages.empty() && exchange.attach_order.empty() && exchange.calls.empty());
  // Unlike the zero and empty defaults above, a call left unset has one invocation.
  EXPECT_EQ(HostCall{}.invocations, 1u);
  // The end is exclusive: one past the last byte of tile memory.
  EXPECT_EQ(TILE_MEMORY_END, TILE_MEMORY_BASE + TILE_MEMORY_SIZE);
}

// Changes a string and a list inside a call as well as a top-level list, so storage shared at
// either depth would show up in the source.
TEST(Model, HostExchangeCopiesAreDeep) {
  const HostExchange source = testing::rich_application().host_exchange;
  HostExchange copy = source;
  copy.calls[0].name = "changed";
  copy.calls[0].inputs.clear();
  copy.pages.push_back(HostPage{5, 1});
  EXPECT_EQ(source.calls[0].name, "graph");
  EXPECT_EQ(source.calls[0].inputs.size(), 2u);
  EXPECT_EQ(source.pages.size(), 2u);
}

}  // namespace
}  // namespace zor::package
