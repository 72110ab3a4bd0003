// The build digest's input stream is written out here by hand, field by field,
// and hashed with OpenSSL directly, so neither the stream nor the hashing rely
// on the code under test.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "zor/base/bytes.hpp"
#include "zor/package/application.hpp"

namespace zor::package {
namespace {

struct Stream {
  std::vector<std::uint8_t> bytes;

  void u32(std::uint32_t v) { bytes::append_le<std::uint32_t>(bytes, v); }
  void u64(std::uint64_t v) { bytes::append_le<std::uint64_t>(bytes, v); }
  void tag(std::string_view t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
  void str(std::string_view s) {
    u64(s.size());
    tag(s);
  }
  void raw(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  // What every stream starts with: schema version, target, tile memory base and
  // end, then the compiler version.
  void header(std::string_view compiler_version) {
    u32(2);
    str("zorq5");
    u32(0x4c000);
    u32(0x9c000);
    str(compiler_version);
  }

  Digest sha256() const {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
  }
};

TEST(BuildDigest, DefaultApplicationStream) {
  Stream s;
  s.header("0.1.0");
  for (int i = 0; i < 5; ++i) s.u64(0);  // blobs, tiles, inputs, outputs, weights
  s.u32(0);                              // startup mark
  s.u32(0);                              // command page
  s.u64(0);                              // command offset
  for (int i = 0; i < 3; ++i) s.u64(0);  // pages, attach order, calls
  s.u64(0);                              // entry points
  s.u64(0);                              // device configuration writes
  ASSERT_EQ(s.bytes.size(), 134u);
  const std::vector<std::uint8_t> first_38 = {
      0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'z',  'o',  'r', 'q', '5', 0x00, 0xc0,
      0x04, 0x00, 0x00, 0xc0, 0x09, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, '0', '.', '1', '.',  '0'};
  EXPECT_EQ(std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.begin() + 38), first_38);
  EXPECT_EQ(Application{}.build_digest(), s.sha256());
}

TEST(BuildDigest, RichApplicationStream) {
  const Application app = testing::rich_application();
  Stream s;
  s.header("zc 1.4.0-rc.2");

  s.u64(2);
  s.raw(sha256(testing::pattern(256, 1, 0)));
  s.raw(sha256(testing::pattern(64, 7, 3)));

  s.u64(2);
  s.u32(0), s.u32(0x4c000), s.u32(0x4c400), s.u32(0x4c500);
  s.u64(1);
  s.u32(0x4c000), s.u32(0x200), s.u64(0), s.u64(0), s.u32(0x100), s.u32(5);
  s.u32(9), s.u32(0x4d004), s.u32(0x4d800), s.u32(0x4d900);
  s.u64(2);
  s.u32(0x4d000), s.u32(0x100), s.u64(1), s.u64(8), s.u32(0x20), s.u32(0);
  s.u32(0x4c000), s.u32(0x40), s.u64(0), s.u64(0x10), s.u32(0x40), s.u32(0x80000001);

  s.u64(1);  // inputs
  s.str("x"), s.str("f32");
  s.u64(2), s.u32(2), s.u32(4);
  s.u64(1), s.u32(0), s.u32(0x4c100), s.u64(0), s.u64(32);
  s.u64(1);  // outputs
  s.str("y"), s.str("f32");
  s.u64(1), s.u32(8);
  s.u64(1), s.u32(9), s.u32(0x4d000), s.u64(0), s.u64(32);
  s.u64(1);  // weights
  s.str("w"), s.str("i8");
  s.u64(0);
  s.u64(2), s.u32(0), s.u32(0x4c180), s.u64(0), s.u64(16);
  s.u32(9), s.u32(0x4d100), s.u64(16), s.u64(16);

  s.u32(7), s.u32(1), s.u64(8);
  s.u64(2), s.u32(1), s.u64(4096), s.u32(2), s.u64(256);
  s.u64(2), s.u32(2), s.u32(1);
  s.u64(2);
  s.str("graph"), s.u32(3), s.u32(2), s.u32(1);
  s.u64(2), s.u32(1), s.u64(16), s.u64(0), s.u64(32);
  s.u32(1), s.u64(48), s.u64(32), s.u64(32);
  s.u64(1), s.u32(2), s.u64(0), s.u64(0), s.u64(64);
  s.tag("host-batches");
  s.u64(2), s.u32(1), s.u32(2);
  s.u64(1), s.u32(1);
  s.str("idle"), s.u32(4), s.u32(1), s.u32(3);
  s.u64(0), s.u64(0);  // no slices and, being unbatched, nothing more

  s.u64(2);
  s.str("main"), s.u32(1);
  s.str("sync"), s.u32(2), s.tag("external-syncs"), s.u32(3);

  s.u64(2), s.u32(0x10), s.u32(0xdead), s.u32(0x14), s.u32(1);

  EXPECT_EQ(app.build_digest(), s.sha256());
}

TEST(BuildDigest, FollowsListOrderAndContent) {
  const Application app = testing::rich_application();
  Application swapped = app;
  std::swap(swapped.tiles[0], swapped.tiles[1]);
  EXPECT_NE(swapped.build_digest(), app.build_digest());

  Application one_batch = app;
  one_batch.host_exchange.calls[1].inputs = {HostSlice{1, 0, 0, 4}, HostSlice{1, 4, 4, 4}, HostSlice{1, 8, 8, 4}};
  one_batch.host_exchange.calls[1].input_batch_ends = {3};
  Application unbatched = one_batch;
  unbatched.host_exchange.calls[1].input_batch_ends.clear();
  EXPECT_NE(one_batch.build_digest(), unbatched.build_digest());
}

// A call batched on one side only hashes the tag and both lists, the empty
// one as its zero count.
TEST(BuildDigest, CallBatchedOnOneSideOnly) {
  struct Row {
    const char* what;
    std::vector<std::uint32_t> input_batch_ends;
    std::vector<std::uint32_t> output_batch_ends;
  };
  const Row rows[] = {
      {"inputs batched, outputs not", {3}, {}},
      {"outputs batched, inputs not", {}, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostCall call;
    call.name = "c";
    call.command = 5;
    call.phases = 1;
    call.invocations = 2;
    call.inputs = {HostSlice{0, 0, 0, 4}, HostSlice{0, 4, 4, 4}, HostSlice{0, 8, 8, 4}};
    call.outputs = {HostSlice{0, 16, 0, 8}};
    call.input_batch_ends = row.input_batch_ends;
    call.output_batch_ends = row.output_batch_ends;
    Application app;
    app.host_exchange.calls = {call};

    Stream s;
    s.header("0.1.0");
    for (int i = 0; i < 5; ++i) s.u64(0);  // blobs, tiles, inputs, outputs, weights
    s.u32(0), s.u32(0), s.u64(0);          // startup mark, command page, command offset
    s.u64(0), s.u64(0);                    // pages, attach order
    s.u64(1);
    s.str("c"), s.u32(5), s.u32(1), s.u32(2);
    s.u64(3);
    s.u32(0), s.u64(0), s.u64(0), s.u64(4);
    s.u32(0), s.u64(4), s.u64(4), s.u64(4);
    s.u32(0), s.u64(8), s.u64(8), s.u64(4);
    s.u64(1), s.u32(0), s.u64(16), s.u64(0), s.u64(8);
    s.tag("host-batches");
    s.u64(row.input_batch_ends.size());
    for (std::uint32_t end : row.input_batch_ends) s.u32(end);
    s.u64(row.output_batch_ends.size());
    for (std::uint32_t end : row.output_batch_ends) s.u32(end);
    s.u64(0);  // entry points
    s.u64(0);  // device configuration writes
    EXPECT_EQ(app.build_digest(), s.sha256());
  }
}

TEST(BuildDigest, HashHelpers) {
  Sha256 state;
  hash_len(state, 0x0102030405060708);
  hash_string(state, "ab");
  Stream s;
  s.u64(0x0102030405060708);
  s.u64(2);
  s.tag("ab");
  EXPECT_EQ(state.finish(), s.sha256());
}

}  // namespace
}  // namespace zor::package
