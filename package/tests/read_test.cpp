/*
 * Checks that an application package survives being written and read back, and that a damaged or
 * inconsistent one comes back as a specific error. A test starts from a fixture application, bends
 * either the application or the PackageWriteOptions, encodes it with write_package and hands the
 * bytes to Application::read. The options are what make contradictory packages possible, such as a
 * wrong digest next to good data or a size that does not fit its blob. Expected messages are
 * compared as whole text in many places, so rewording an error breaks tests here. Tests share no
 * state: each builds its own application and options, and those that need files use a scratch
 * directory of their own.
 */
#include <capnp/any.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "fixtures.hpp"
#include "zor/base/bytes.hpp"
#include "zor/base/testing/scratch_directory.hpp"
#include "zor/log/capture.hpp"
#include "zor/package/application.hpp"
#include "zor/package/package.capnp.h"
#include "zor/writers/package_writer.hpp"

namespace zor::package {
namespace {

using testing::minimal_application;
using testing::rich_application;
using writers::BlobEncoding;
using writers::PackageWriteOptions;
using writers::write_package;

// Encodes and reads entirely in memory, so a failure here cannot come from files or descriptors.
// With default options nothing is bent, and the result should equal `app`.
tl::expected<Application, PackageError> read_written(const Application& app, const PackageWriteOptions& options = {}) {
  return Application::read(write_package(app, options));
}

// How one blob is stored; unset parts are what a compiler writes.
BlobEncoding stored_as(std::uint16_t codec, std::optional<std::uint64_t> uncompressed_size = {},
                       std::optional<std::vector<std::uint8_t>> sha256 = {},
                       std::optional<std::vector<std::uint8_t>> data = {}) {
  // Entries in `options.blobs` go by position: the first describes blob 0, the second blob 1. An
  // optional left unset keeps the value the writer would have stored, so a test spells out just
  // the part it falsifies.
  return BlobEncoding{codec, uncompressed_size, std::move(sha256), std::move(data)};
}

// A successful read becomes a text that no error has, so an unexpected success shows up as a plain
// mismatch and error() is not called on a result that holds none.
std::string error_text(const tl::expected<Application, PackageError>& result) {
  return result ? std::string("(read fine)") : result.error().to_string();
}

// The equality check compares against the fixture, and the index is checked separately because it
// is derived on reading: it maps a blob's digest to its position, here the digest of blob 1 to 1.
TEST(Read, RoundTripsEveryField) {
  const Application app = rich_application();
  const auto read = read_written(app);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, app);
  ASSERT_EQ(read->blob_indices().size(), 2u);
  EXPECT_EQ(read->blob_indices().at(app.blobs[1].digest), 1u);
}

// Runs the same package through a descriptor, a stream and a path, so that the three entry points
// cannot drift apart.
TEST(Read, FromDescriptorStreamAndFile) {
  const Application app = rich_application();
  const std::vector<std::uint8_t> bytes = write_package(app);
  const zor::testing::ScratchDirectory scratch("zor-read-test");
  const std::filesystem::path path = scratch / "app.zpkg";
  writers::write_package_file(path, app);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto from_fd = Application::read(fd);
  ASSERT_TRUE(from_fd) << from_fd.error().to_string();
  EXPECT_EQ(*from_fd, app);
  // This must come before anything else is opened. A new open takes the lowest free number, so the
  // ifstream below could be given `fd` again and make the closed descriptor look valid.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is taken over and closed";

  std::ifstream stream(path, std::ios::binary);
  const auto from_stream = Application::read(stream);
  ASSERT_TRUE(from_stream) << from_stream.error().to_string();
  EXPECT_EQ(*from_stream, app);

  const auto from_file = Application::read_file(path);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_file, app);
  // Removing the file lets the same path serve as the missing one: failing to open is reported as
  // an error of the Capnp kind, like a malformed message.
  std::filesystem::remove(path);

  const auto missing = Application::read_file(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<PackageError::Capnp>());
}

// The sink has to exist before the read whose events it captures. The start event is emitted on
// either outcome, the closing event with its counts only once the application has been accepted.
TEST(Read, EmitsEventsOnSuccessOnly) {
  log::CapturingSink sink;
  ASSERT_TRUE(read_written(rich_application()));
  ASSERT_EQ(sink.messages(), (std::vector<std::string>{"reading application package", "application package read"}));
  const auto& done = sink.events()[1];
  EXPECT_EQ(done.level, log::Level::Info);
  EXPECT_EQ(done.target, "zor_package");
  EXPECT_EQ(done.number("tiles"), 2u);
  EXPECT_EQ(done.number("blobs"), 2u);
  EXPECT_EQ(done.text("compiler"), "zc 1.4.0-rc.2");
  EXPECT_TRUE(sink.events()[0].fields.empty());

  // Without clearing, the two messages of the first read would still be in the list compared
  // below.
  sink.clear();
  // A default Application is encoded without trouble but refused on reading, which leaves the
  // start event alone.
  ASSERT_FALSE(read_written(Application{}));
  EXPECT_EQ(sink.messages(), std::vector<std::string>{"reading application package"});
}

// Every case shares one message, so a reader of the error cannot tell which header field was
// wrong. The near misses show that fields are compared exactly: no range of versions, no case
// folding or trimming of the target, no rounding of the memory bounds.
TEST(Read, HeaderChecks) {
  struct Case {
    const char* what;
    std::function<void(writers::PackageHeader&)> change;
  };
  const Case cases[] = {
      {"schema version 1", [](auto& h) { h.schema_version = 1; }},
      {"schema version 3", [](auto& h) { h.schema_version = 3; }},
      {"target one letter off", [](auto& h) { h.target = "zorq6"; }},
      {"target in capitals", [](auto& h) { h.target = "ZORQ5"; }},
      {"target with a trailing space", [](auto& h) { h.target = "zorq5 "; }},
      {"empty target", [](auto& h) { h.target = ""; }},
      {"tile memory base minus one", [](auto& h) { h.tile_memory_base = 0x4bfff; }},
      {"tile memory base plus one", [](auto& h) { h.tile_memory_base = 0x4c001; }},
      {"tile memory size minus one", [](auto& h) { h.tile_memory_size = 0x9bfff; }},
      {"tile memory size plus one", [](auto& h) { h.tile_memory_size = 0x9c001; }},
      {"wrong version before a target that is not UTF-8",
       [](auto& h) {
         // Two faults at once pin the order of checks. A bad target alone gives a UTF-8 error, as
         // the next test shows, so the header message here means the version was looked at before
         // the target's text was decoded.
         h.schema_version = 3;
         h.target = "\xff";
       }},
  };
  for (const auto& c : cases) {
    // Fresh options for each case keep one change from leaking into the next, which would let a
    // case pass because of its predecessor's fault.
    PackageWriteOptions options;
    c.change(options.header);
    EXPECT_EQ(error_text(read_written(minimal_application(), options)), "invalid package: incompatible package header")
        << c.what;
  }
}

// The index in the message counts the valid bytes before the fault, and the length counts the
// bytes of the broken sequence that were still acceptable, at least 1. Text that simply stops
// within a sequence is called incomplete instead.
TEST(Read, TextThatIsNotUtf8) {
  struct Case {
    const char* what;
    std::function<void(Application&, PackageWriteOptions&)> change;
    const char* error;
  };
  // Traced: in "i\xe2\x82\x28" one byte is valid, then e2 82 begins a three-byte sequence that 28
  // cannot continue, giving 2 bytes from index 1. In "x\xe0\x80" the second byte is already out of
  // range after e0, as it would be an overlong form, giving 1 byte. The same holds for ed a0, a
  // surrogate, and f4 90, beyond U+10FFFF.
  const Case cases[] = {
      {"target", [](Application&, PackageWriteOptions& o) { o.header.target = "zor\xffq5"; },
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3"},
      {"compiler version", [](Application& a, PackageWriteOptions&) { a.compiler_version = "zc \xe2\x82"; },
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 3"},
      {"binding name", [](Application& a, PackageWriteOptions&) { a.inputs[0].name = "x\xe0\x80"; },
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 1"},
      {"binding dtype", [](Application& a, PackageWriteOptions&) { a.weights[0].dtype = "i\xe2\x82\x28"; },
       "invalid UTF-8 text: invalid utf-8 sequence of 2 bytes from index 1"},
      {"host call name", [](Application& a, PackageWriteOptions&) { a.host_exchange.calls[1].name = "\xed\xa0\x80"; },
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0"},
      {"entry point name", [](Application& a, PackageWriteOptions&) { a.entry_points[0].name = "m\xf0\x90\x80"; },
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 1"},
      {"four-byte sequence above U+10FFFF",
       [](Application& a, PackageWriteOptions&) { a.entry_points[0].name = "\xf4\x90\x80\x80"; },
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0"},
      {"four-byte sequence broken at its third byte",
       [](Application& a, PackageWriteOptions&) { a.entry_points[0].name = "\xf0\x90\x41"; },
       "invalid UTF-8 text: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& c : cases) {
    // The cases index into inputs, weights, host calls and entry points, up to the second call, so
    // they need the fixture that has all of these filled.
    Application app = rich_application();
    PackageWriteOptions options;
    c.change(app, options);
    EXPECT_EQ(error_text(read_written(app, options)), c.error) << c.what;
  }
  Application multilingual = rich_application();
  // The counterpart to the refusals: sequences of two, three and four bytes in one name must come
  // through unchanged.
  multilingual.inputs[0].name = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e";
  const auto read = read_written(multilingual);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->inputs[0].name, multilingual.inputs[0].name);
}

// The codec belongs to the storage and not to the application: a compressed package must read back
// equal to the same `app`.
TEST(Read, BlobCodecs) {
  const Application app = rich_application();
  PackageWriteOptions zstd;
  zstd.default_codec = writers::CODEC_ZSTD;
  const auto compressed = read_written(app, zstd);
  ASSERT_TRUE(compressed) << compressed.error().to_string();
  EXPECT_EQ(*compressed, app);

  PackageWriteOptions raw_without_size;
  // Both sizes are false for these blobs. Falling back to an empty Application turns a failed read
  // into a mismatch with `app` and avoids taking a value that is not there.
  raw_without_size.blobs = {stored_as(writers::CODEC_RAW, 0), stored_as(writers::CODEC_RAW, 1)};
  EXPECT_EQ(read_written(app, raw_without_size).value_or(Application{}), app) << "a raw blob's size is ignored";

  PackageWriteOptions codec_2;
  // The first blob is stored properly, so the error can only come from the second. It carries the
  // unknown number itself, here 2.
  codec_2.blobs = {stored_as(writers::CODEC_RAW), stored_as(2)};
  const auto unknown = read_written(app, codec_2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), PackageError::schema_enum(2));
  EXPECT_EQ(unknown.error().to_string(),
            "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.");
}

// The stored size is an upper bound for decoding and not an exact length. For a blob of 256 bytes,
// 256 and 1000 both read fine, while 255 leaves the decoder one byte short of room.
TEST(Read, ZstdSizes) {
  const Application app = minimal_application();  // one blob of 256 bytes
  struct Case {
    const char* what;
    std::uint64_t uncompressed_size;
    const char* error;  // nullptr: reads fine
  };
  // The last case holds the reader to a rule about memory: a buffer of 2^64 - 1 bytes cannot be
  // allocated, so the read can succeed only if the claim is not used as an allocation size as it
  // stands.
  const Case cases[] = {
      {"exact size", 256, nullptr},
      {"one byte short", 255, "I/O error: Destination buffer is too small"},
      {"no room at all", 0, "I/O error: Destination buffer is too small"},
      {"larger than needed", 1000, nullptr},
      {"claims 2^40 bytes", std::uint64_t{1} << 40, nullptr},
      {"claims the most a u64 holds", std::numeric_limits<std::uint64_t>::max(), nullptr},
  };
  for (const auto& c : cases) {
    PackageWriteOptions options;
    // Only the claim is replaced; the compressed data and the digest stay those of the real blob.
    options.blobs = {stored_as(writers::CODEC_ZSTD, c.uncompressed_size)};
    const auto read = read_written(app, options);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.what << ": " << read.error().to_string();
      EXPECT_EQ(read->blobs, app.blobs) << c.what;
    } else {
      EXPECT_EQ(error_text(read), c.error) << c.what;
    }
  }
}

// A claim above the real length must not pad the blob: 4096 bytes are announced, 16 are decoded,
// and 16 are kept.
TEST(Read, ZstdDecodesToFewerBytesThanClaimed) {
  // The stored digest matches the shorter result, which is kept as it is.
  Application app = minimal_application();
  app.blobs[0] = testing::make_blob(testing::pattern(16, 3, 1));
  // The segment's file size follows the blob's new length, so the two agree and the oversized
  // claim is the one oddity left in the package.
  app.tiles[0].segments[0].file_size = 16;
  PackageWriteOptions options;
  options.blobs = {stored_as(writers::CODEC_ZSTD, 4096)};
  const auto read = read_written(app, options);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->blobs[0].bytes.size(), 16u);
}

// The decoder's failure has to surface as an Io error. A digest mismatch here would mean that
// output of a failed decode had been passed on to the next check.
TEST(Read, HostileZstdData) {
  // A frame of 20 bytes whose header claims 2^40 bytes of content, then one raw
  // block of 4; and data that is no zstd at all.
  const std::vector<std::uint8_t> lying_frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x01, 0x00, 0x00, 0x21, 0x00, 0x00, 'a',  'b',  'c',  'd'};
  // Keeping 15 of the 20 bytes drops the four content bytes and one before them, so the frame
  // stops before any content.
  const std::vector<std::uint8_t> truncated_frame(lying_frame.begin(), lying_frame.begin() + 15);
  const std::vector<std::uint8_t> not_zstd = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  for (const auto& data : {lying_frame, truncated_frame, not_zstd}) {
    PackageWriteOptions options;
    // The package claims 2^40 bytes just as the frame does, so the two agree with each other and a
    // comparison between them would not expose the lie.
    options.blobs = {stored_as(writers::CODEC_ZSTD, std::uint64_t{1} << 40, {}, data)};
    const auto read = read_written(minimal_application(), options);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<PackageError::Io>()) << read.error().to_string();
  }
}

// A digest of the wrong length is treated like one with wrong content: 31 bytes, 33 bytes, one
// flipped bit and an empty one all give the same message.
TEST(Read, BlobDigests) {
  const Application app = minimal_application();
  const Digest digest = app.blobs[0].digest;
  std::vector<std::uint8_t> wrong(digest.begin(), digest.end());
  // Flipping one bit in the last byte catches a comparison that stops early or looks at a prefix
  // only.
  wrong[31] ^= 1;
  const std::vector<std::vector<std::uint8_t>> stored = {
      std::vector<std::uint8_t>(digest.begin(), digest.end() - 1),
      [&] {
        std::vector<std::uint8_t> longer(digest.begin(), digest.end());
        longer.push_back(0);
        return longer;
      }(),
      wrong,
      {},
  };
  for (const auto& sha : stored) {
    PackageWriteOptions options;
    options.blobs = {stored_as(writers::CODEC_RAW, {}, sha)};
    EXPECT_EQ(error_text(read_written(app, options)), "invalid package: blob digest mismatch") << sha.size();
  }
}

// The two copies differ in their stored bytes, one raw and one compressed, but decode to the same
// content. Duplicates are therefore recognised by digest, whatever the codec.
TEST(Read, DuplicateBlobsAcrossCodecs) {
  Application app = minimal_application();
  app.blobs.push_back(app.blobs[0]);
  PackageWriteOptions options;
  options.blobs = {stored_as(writers::CODEC_RAW), stored_as(writers::CODEC_ZSTD)};
  EXPECT_EQ(error_text(read_written(app, options)), "invalid package: duplicate package blob digest");
}

TEST(Read, DecodedBlobsAreValuesOfTheirOwn) {
  // The large blobs of one read are decoded into shared storage; each must still
  // be a value of its own, living as long as it is kept.
  Application app = minimal_application();
  // Each blob gets its own pattern arguments, as equal contents would be refused as duplicates.
  // Together with the fixture's blob 0 they take indices 1 to 3.
  for (std::uint8_t k = 0; k < 3; ++k) app.blobs.push_back(testing::make_blob(testing::pattern(1 << 20, k + 3, k)));
  for (const std::uint16_t codec : {writers::CODEC_RAW, writers::CODEC_ZSTD}) {
    PackageWriteOptions options;
    options.default_codec = codec;
    auto read = read_written(app, options);
    ASSERT_TRUE(read) << "codec " << codec << ": " << read.error().to_string();
    Application copy = *read;
    // A write through the copy shows whether the two still share bytes: if they did, blob 2 of the
    // original would change as well.
    copy.blobs[2].bytes[0] ^= 0xff;
    EXPECT_EQ(read->blobs[2], app.blobs[2]) << "codec " << codec << ": writing to a copy changed the original";
    Blob kept = std::move(read->blobs[2]);
    // Assigning an error destroys the Application that `read` held, along with its remaining
    // blobs. The moved-out blob and the copy must outlive that, so both are examined only
    // afterwards; blob 3 of the copy is used since its blob 2 was altered above.
    read = tl::unexpected(PackageError::io("dropped"));
    EXPECT_EQ(kept, app.blobs[2]) << "codec " << codec;
    EXPECT_EQ(copy.blobs[3], app.blobs[3]) << "codec " << codec;
  }
}

// The digest is computed from the application's content and compared with the stored one, so a
// stored value that is altered, empty or one byte short is refused.
TEST(Read, BuildDigest) {
  const Application app = rich_application();
  const Digest right = app.build_digest();
  std::vector<std::uint8_t> wrong(right.begin(), right.end());
  wrong[0] ^= 0x80;
  for (const auto& stored :
       {wrong, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(right.begin(), right.end() - 1)}) {
    PackageWriteOptions options;
    options.build_digest = stored;
    EXPECT_EQ(error_text(read_written(app, options)), "invalid package: build digest mismatch");
  }

  // Validation runs before the digest is compared.
  Application broken = app;
  // The address 0x13 is odd and so cannot be aligned to a word. With the wrong digest stored as
  // well, the package has two faults, and the message tells which check ran first.
  broken.device_config_writes.push_back({0x13, 0});
  PackageWriteOptions options;
  options.build_digest = wrong;
  EXPECT_EQ(error_text(read_written(broken, options)),
            "invalid package: unaligned or duplicate device configuration write");

  // Another encoding of the same content has the same digest.
  PackageWriteOptions other_encoding;
  other_encoding.default_codec = writers::CODEC_ZSTD;
  other_encoding.segment_words = 16;
  // The digest computed from `app` is stored explicitly. The read succeeds only if the reader
  // arrives at the same value from compressed blobs and a message cut into small segments.
  other_encoding.build_digest = std::vector<std::uint8_t>(right.begin(), right.end());
  EXPECT_TRUE(read_written(app, other_encoding));
}

// Cap'n Proto treats a null pointer as the field's default, so a writer may leave out empty text,
// empty lists and whole structs. The fields are emptied first so that the writer has something to
// store as null.
TEST(Read, NullPointersReadAsDefaults) {
  Application app = minimal_application();
  app.compiler_version.clear();
  app.inputs = {Binding{"x", "", {}, {}}};
  app.entry_points = {EntryPoint{"", 4, 0}};
  PackageWriteOptions options;
  options.null_empty_pointers = true;
  // The whole host exchange struct is left out here, and the reader must supply an empty one
  // instead of failing.
  options.omit_host_exchange = true;
  const auto read = read_written(app, options);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, app);
  EXPECT_EQ(read->host_exchange, HostExchange{});

  // An empty tile passes the reader's structure checks but has no segments list.
  Application empty_tile = app;
  empty_tile.tiles.push_back(TileImage{3, 0, 0, 0, {}});
  const auto read_empty_tile = read_written(empty_tile, options);
  ASSERT_TRUE(read_empty_tile) << read_empty_tile.error().to_string();
  EXPECT_TRUE(read_empty_tile->tiles[1].segments.empty());

  // A null build digest is an empty one.
  PackageWriteOptions no_digest = options;
  // Leaving the digest out does not switch the check off: an absent digest is compared like any
  // other and does not match.
  no_digest.build_digest = std::vector<std::uint8_t>{};
  EXPECT_EQ(error_text(read_written(app, no_digest)), "invalid package: build digest mismatch");
}

// A call written before the field existed has a shorter data section, and its missing invocations
// must read as 1. A zero that was really stored must stay distinguishable from that and be
// refused.
TEST(Read, InvocationsAndTheirDefault) {
  Application app = rich_application();
  app.host_exchange.calls[1].invocations = 1;
  PackageWriteOptions older;
  // One data word per call cuts off the second word, where the count lies, so the reader falls
  // back to the schema's default.
  older.host_call_data_words = 1;
  const auto read_older = read_written(app, older);
  ASSERT_TRUE(read_older) << read_older.error().to_string();
  EXPECT_EQ(read_older->host_exchange.calls[1].invocations, 1u);

  app.host_exchange.calls[1].invocations = 5;
  EXPECT_EQ(read_written(app).value_or(Application{}).host_exchange.calls[1].invocations, 5u);

  // 0 is stored as 1 and reads back as 0.
  app.host_exchange.calls[1].invocations = 0;
  // Cap'n Proto stores a number XORed with its default, here 1: a count of 0 is stored as 0 ^ 1 =
  // 1, and a stored 0 would mean 1. The raw word is inspected because getInvocations alone could
  // not show this.
  const std::vector<std::uint8_t> bytes = write_package(app);
  // FlatArrayMessageReader expects word-aligned memory, which a byte vector does not promise, so
  // the message is copied into words. Nothing is lost in the division, as a message is a whole
  // number of words.
  std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.data(), bytes.data(), words.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader message(kj::arrayPtr(words.data(), words.size()));
  const auto call = message.getRoot<wire::Application>().getHostExchange().getCalls()[1];
  // Byte 8 is the lowest byte of the second data word, since the format is little-endian.
  EXPECT_EQ(capnp::AnyStruct::Reader(call).getDataSection()[8], 1u) << "the stored word";
  EXPECT_EQ(call.getInvocations(), 0u);
  EXPECT_EQ(error_text(Application::read(bytes)), "invalid package: host call idle has no invocations");
}

// Equal content must read the same from structs larger than this schema knows, from a message
// scattered over segments, and with bytes following the message.
TEST(Read, OtherWritersAndEncodings) {
  const Application app = rich_application();
  PackageWriteOptions newer;
  newer.extra_data_words = 3;
  newer.extra_pointers = 2;
  PackageWriteOptions split;
  split.segment_words = 1;
  PackageWriteOptions trailing;
  // Seven bytes are not a whole number of words, and the leading ones would be an absurd segment
  // count if the reader took them for another message.
  trailing.trailing_bytes = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
  for (const auto* options : {&newer, &split, &trailing}) {
    const auto read = read_written(app, *options);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, app);
  }
  const auto split_bytes = write_package(app, split);
  // The message opens with its segment count less one, and only the low byte of that is looked at
  // here. The check guards the test itself: without many segments the split case would prove
  // nothing.
  EXPECT_GT(split_bytes[0] + 1, 20) << "the message spans many segments";
}

// Used to write segment tables by hand: the first number is the segment count less one, the next
// ones are segment sizes in words.
std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words) bytes::append_le<std::uint32_t>(bytes, w);
  return bytes;
}

TEST(Read, MalformedMessages) {
  const std::vector<std::uint8_t> valid = write_package(minimal_application());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // A table for 512 segments: the count field holds 0x1ff = 511, and 4 bytes of count, 512 * 4 of
  // sizes and 4 of padding make 8 + 512 * 4.
  std::vector<std::uint8_t> announces_512(8 + 512 * 4, 0);
  announces_512[0] = 0xff;
  announces_512[1] = 0x01;
  // The count field 0x1fe announces 511 segments. Bytes 2 and 3 are cleared because they are the
  // upper half of the count; all the following ones stay 0xff, so each size is 2^32 - 1 and their
  // sum does not fit in 32 bits.
  std::vector<std::uint8_t> hostile_many(8 + 511 * 4, 0xff);
  hostile_many[0] = 0xfe;
  hostile_many[1] = 0x01;
  hostile_many[2] = 0;
  hostile_many[3] = 0;
  // With one segment the table takes 8 bytes, so the root pointer starts at byte 8. The two low
  // bits stay 0, which marks a struct, while the offset becomes 2^28 - 1 words, far past the end.
  std::vector<std::uint8_t> far_root = valid;
  far_root[8] = 0xfc;  // root struct pointer with a huge offset
  far_root[9] = 0xff;
  far_root[10] = 0xff;
  far_root[11] = 0x3f;
  std::vector<std::uint8_t> list_root = valid;
  // The low two bits of a pointer give its kind, 0 for a struct and 1 for a list; the other bits
  // are kept.
  list_root[8] = (list_root[8] & 0xfc) | 1;  // a list pointer where the root struct belongs
  // Some numbers behind the cases: a count field of 0xffffffff wraps to 0 segments when 1 is added
  // in 32 bits. {3, 1} announces four segments, whose table needs 24 bytes where 8 are present.
  // {0, 0} is a complete table for one segment of no words, which leaves no room for a root
  // pointer.
  const Case cases[] = {
      {"empty file", {}},
      {"three bytes", {0, 0, 0}},
      {"512 segments", announces_512},
      {"all-ones segment count", le32({0xffffffff, 1, 0, 0})},
      {"one segment of 2^32 - 1 words, 16 bytes present", le32({0, 0xffffffff, 0, 0, 0, 0})},
      {"511 segments of 2^32 - 1 words each", hostile_many},
      {"table cut short", le32({3, 1})},
      {"message cut short by one byte", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1)},
      {"empty first segment", le32({0, 0})},
      {"root pointer out of bounds", far_root},
      {"root pointer of the wrong kind", list_root},
  };
  for (const auto& c : cases) {
    const auto read = Application::read(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(read.error().is<PackageError::Capnp>()) << c.what << ": " << read.error().to_string();
    EXPECT_TRUE(read.error().to_string().starts_with("Cap'n Proto error: ")) << c.what;
    // Memory is framed in place, streams as they arrive: both say the same.
    std::istringstream stream(std::string(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(error_text(Application::read(stream)), read.error().to_string()) << c.what;
    // Starting one byte into the buffer misaligns the message and forces the copying path. The
    // extra byte also keeps the empty case valid, where the span begins at the very end of the
    // buffer.
    std::vector<std::uint8_t> shifted(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), shifted.begin() + 1);
    EXPECT_EQ(error_text(Application::read(std::span(shifted).subspan(1))), read.error().to_string()) << c.what;
  }
}

TEST(Read, WhereverTheMessageLies) {
  // Word-aligned memory is parsed in place, other memory copied, a regular file
  // read from the descriptor's position on: all read the same application,
  // and bytes after the message are no part of it.
  const Application app = rich_application();
  const std::vector<std::uint8_t> bytes = write_package(app);
  const zor::testing::ScratchDirectory scratch("zor-read-places");
  const std::filesystem::path path = scratch / "app.zpkg";
  // Offsets 0 and 8 keep the message word-aligned, 1 and 4099 do not; 4099 also lies beyond a
  // first page of 4096 bytes.
  for (std::size_t before : {0, 1, 8, 4099}) {
    // Eight-byte words keep the in-memory copies word-aligned at offset 0.
    std::vector<std::uint64_t> words((before + bytes.size() + 3 + 7) / 8, 0);
    auto* start = reinterpret_cast<std::uint8_t*>(words.data());
    // The filler is not zero, so a reader that started at the front of the buffer or file instead
    // of at `before` would meet a senseless table.
    std::memset(start, 0xEE, before);
    std::memcpy(start + before, bytes.data(), bytes.size());
    const std::span<const std::uint8_t> message(start + before, bytes.size() + 3);
    const auto from_memory = Application::read(message);
    ASSERT_TRUE(from_memory) << before << ": " << from_memory.error().to_string();
    EXPECT_EQ(*from_memory, app) << before;

    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before it is opened below. Opening it also truncates, which clears away the shortened file
    // of the previous round.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(start), before + bytes.size() + 3);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor's position is part of the input: the reader starts there and must not rewind.
    // No close follows a read, because reading takes the descriptor over.
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(before), SEEK_SET), static_cast<off_t>(before));
    const auto from_file = Application::read(fd);
    ASSERT_TRUE(from_file) << before << ": " << from_file.error().to_string();
    EXPECT_EQ(*from_file, app) << before;

    // The same file cut one byte short of the message.
    std::filesystem::resize_file(path, before + bytes.size() - 1);
    const int cut_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(cut_fd, 0);
    // The file now ends at `before` + the message size - 1. Its size alone still exceeds the
    // message for larger offsets, so the reader has to count what is left from the position on.
    ASSERT_EQ(::lseek(cut_fd, static_cast<off_t>(before), SEEK_SET), static_cast<off_t>(before));
    EXPECT_EQ(error_text(Application::read(cut_fd)),
              "Cap'n Proto error: Premature EOF: message ends before the segments its table announces")
        << before;
  }
  // Nothing left after the descriptor's position: as an empty stream.
  const int at_end = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(at_end, 0);
  ASSERT_GE(::lseek(at_end, 0, SEEK_END), 0);
  // The file is not empty, but nothing is left from this position, so the message is the one for
  // input that ends before its table.
  EXPECT_EQ(error_text(Application::read(at_end)),
            "Cap'n Proto error: Premature EOF: message ends before its segment table");
}

TEST(Read, HostileStreamsAndDescriptors) {
  // The same lying table through a stream and a pipe: the reader stops at the real end.
  const std::vector<std::uint8_t> bytes = le32({0, 0xffffffff, 0, 0, 0, 0});
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(Application::read(stream).error().is<PackageError::Capnp>());

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The 24 bytes fit into the pipe's buffer, so writing before anyone reads does not block. The
  // write end must then be closed, or the reader would wait for more data instead of seeing the
  // end.
  ASSERT_EQ(::write(pipe_ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(pipe_ends[1]);
  EXPECT_TRUE(Application::read(pipe_ends[0]).error().is<PackageError::Capnp>());
  // A descriptor that was never valid is reported like any other failed read.
  EXPECT_TRUE(Application::read(-1).error().is<PackageError::Capnp>());
}

TEST(Read, NoSingleByteCorruptionEscapes) {
  // Every byte of a package set to each of a few values: the read returns,
  // with the application or an error, and never reads out of bounds.
  PackageWriteOptions options;
  // Compressed blobs bring the zstd decoder into play, so corrupted bytes reach it as well as the
  // message parser.
  options.default_codec = writers::CODEC_ZSTD;
  const std::vector<std::uint8_t> valid = write_package(rich_application(), options);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
      std::vector<std::uint8_t> corrupt = valid;
      // Setting a byte to the value it already has would leave the package valid and test nothing.
      if (corrupt[i] == value) continue;
      corrupt[i] = value;
      if (!Application::read(corrupt)) ++refused;
    }
  }
  // Just one refusal is required, because a changed byte need not matter to the reader. The real
  // check is that the loop finishes; this line only makes sure that corruption is noticed at all.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace zor::package
