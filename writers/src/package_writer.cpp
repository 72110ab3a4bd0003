// Encodes an Application as a package message. Every struct is laid out by hand
// from the wire layout (data words, pointer count, the byte place of each field)
// rather than through generated code, so the section sizes can be varied and the
// reader's generated code is checked against an independent description.

#include "zor/writers/package_writer.hpp"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "zor/base/bytes.hpp"

namespace zor::writers {

namespace {

using package::Application;

// Today's section sizes: data words and pointers of each struct.
struct StructShape {
  // Counted in words of 8 bytes, while put takes byte offsets. SEGMENT's last field is a u32 at
  // byte 24, ending at 28, which rounds up to 32 bytes or 4 words.
  std::uint16_t data_words;
  std::uint16_t pointers;
};
constexpr StructShape APPLICATION{2, 11};
constexpr StructShape BLOB{2, 2};
constexpr StructShape TILE_IMAGE{2, 1};
constexpr StructShape SEGMENT{4, 0};
constexpr StructShape BINDING{0, 4};
constexpr StructShape REGION_SLICE{3, 0};
constexpr StructShape HOST_PAGE{2, 0};
constexpr StructShape HOST_SLICE{4, 0};
// Only the pointer count is used from here; host_exchange takes the data words from the options.
constexpr StructShape HOST_CALL{2, 5};
constexpr StructShape HOST_EXCHANGE{2, 3};
constexpr StructShape ENTRY_POINT{1, 1};
constexpr StructShape DEVICE_CONFIG_WRITE{1, 0};

// Writes the application into a message that the caller owns. Every struct is allocated by
// init_struct or struct_list, which add the extra words and pointers from the options and fill
// them. The field writers then place values by byte offset and pointer index, so a shape and the
// offsets used with it must change together.
class Encoder {
 public:
  Encoder(const PackageWriteOptions& options) : options_(options) {}

  // Expects a root already allocated with the APPLICATION shape, as the indexes below run up to
  // pointer 10. The index is a field's place on the wire, so reordering these calls is harmless
  // but renumbering them changes the format.
  void application(capnp::AnyStruct::Builder root, const Application& app) {
    auto data = root.getDataSection();
    auto pointers = root.getPointerSection();
    put<std::uint32_t>(data, 0, options_.header.schema_version);
    text(pointers[0], app.compiler_version);
    text(pointers[1], options_.header.target);
    put<std::uint32_t>(data, 4, options_.header.tile_memory_base);
    put<std::uint32_t>(data, 8, options_.header.tile_memory_size);
    blobs(pointers[2], app);
    struct_list(pointers[3], TILE_IMAGE, app.tiles,
                [&](auto builder, const package::TileImage& tile) { tile_image(builder, tile); });
    bindings(pointers[4], app.inputs);
    bindings(pointers[5], app.outputs);
    bindings(pointers[6], app.weights);
    // A pointer that is never initialised stays null, so skipping the call is enough to omit the
    // struct.
    if (!options_.omit_host_exchange) host_exchange(init_struct(pointers[7], HOST_EXCHANGE), app.host_exchange);
    struct_list(pointers[8], ENTRY_POINT, app.entry_points, [&](auto builder, const package::EntryPoint& entry) {
      text(builder.getPointerSection()[0], entry.name);
      put<std::uint32_t>(builder.getDataSection(), 0, entry.command);
      put<std::uint32_t>(builder.getDataSection(), 4, entry.external_syncs);
    });
    // Kept in a named local because the span below only refers to its bytes. It is computed even
    // when the options replace it.
    const package::Digest computed = digest_of_written(app);
    bytes(pointers[9], options_.build_digest ? std::span<const std::uint8_t>(*options_.build_digest)
                                             : std::span<const std::uint8_t>(computed));
    struct_list(pointers[10], DEVICE_CONFIG_WRITE, app.device_config_writes,
                [&](auto builder, const package::DeviceConfigWrite& write) {
                  put<std::uint32_t>(builder.getDataSection(), 0, write.offset);
                  put<std::uint32_t>(builder.getDataSection(), 4, write.value);
                });
  }

  // Allocates a single struct, where struct_list does the same for the elements of a list. With
  // one extra data word and two extra pointers, APPLICATION grows from 2 and 11 to 3 and 13.
  capnp::AnyStruct::Builder init_struct(capnp::AnyPointer::Builder pointer, StructShape shape) {
    auto builder =
        pointer.initAsAnyStruct(shape.data_words + options_.extra_data_words, shape.pointers + options_.extra_pointers);
    fill_extra(builder, shape);
    return builder;
  }

 private:
  // The build digest covers blob digests: those the reader will compute from
  // the bytes, whatever the application's own `digest` fields say.
  package::Digest digest_of_written(const Application& app) const {
    // Works on a full copy, blob bytes included, because the digests are replaced before
    // build_digest reads them and the caller's application must stay as it is.
    Application hashed = app;
    for (auto& blob : hashed.blobs) blob.digest = package::sha256(blob.bytes);
    return hashed.build_digest();
  }

  // Gives the encoding for a blob index. With two entries in the options, blobs 0 and 1 use them
  // and blob 2 onwards share default_encoding_, where only the codec is set, so the size, digest
  // and data follow the blob itself.
  const BlobEncoding& encoding_of(std::size_t index) {
    if (index < options_.blobs.size()) return options_.blobs[index];
    default_encoding_.codec = options_.default_codec;
    return default_encoding_;
  }

  void blobs(capnp::AnyPointer::Builder pointer, const Application& app) {
    std::size_t index = 0;
    struct_list(pointer, BLOB, app.blobs, [&](auto builder, const package::Blob& blob) {
      // Counting here relies on struct_list calling the lambda exactly once per blob, in list
      // order.
      const BlobEncoding& encoding = encoding_of(index++);
      auto data = builder.getDataSection();
      auto pointers = builder.getPointerSection();
      // Taken over the blob's plain bytes, before any compression. The same holds for the default
      // size below.
      const package::Digest digest = package::sha256(blob.bytes);
      bytes(pointers[0],
            encoding.sha256 ? std::span<const std::uint8_t>(*encoding.sha256) : std::span<const std::uint8_t>(digest));
      put<std::uint64_t>(data, 0, encoding.uncompressed_size.value_or(blob.bytes.size()));
      put<std::uint16_t>(data, 8, encoding.codec);
      // Given data wins over the codec and is stored untouched, so the codec field may name a
      // compression that the bytes do not have.
      if (encoding.data) {
        bytes(pointers[1], *encoding.data);
      } else if (encoding.codec == CODEC_ZSTD) {
        // The compressed vector is a temporary. That is enough, because setting a Data pointer
        // copies the bytes into the message.
        bytes(pointers[1], compress(blob.bytes));
      } else {
        bytes(pointers[1], blob.bytes);
      }
    });
  }

  void tile_image(capnp::AnyStruct::Builder builder, const package::TileImage& tile) {
    auto data = builder.getDataSection();
    put<std::uint32_t>(data, 0, tile.physical_tile);
    put<std::uint32_t>(data, 4, tile.entry_point);
    put<std::uint32_t>(data, 8, tile.command_address);
    put<std::uint32_t>(data, 12, tile.diagnostic_address);
    struct_list(builder.getPointerSection()[0], SEGMENT, tile.segments,
                [&](auto segment_builder, const package::Segment& segment) {
                  auto segment_data = segment_builder.getDataSection();
                  put<std::uint32_t>(segment_data, 0, segment.address);
                  put<std::uint32_t>(segment_data, 4, segment.memory_size);
                  // The blob index is stored as 32 bits. The four u32 fields fill bytes 0 to 15,
                  // which leaves blob_offset on the 8-byte boundary that a u64 needs.
                  put<std::uint32_t>(segment_data, 8, static_cast<std::uint32_t>(segment.blob));
                  put<std::uint32_t>(segment_data, 12, segment.file_size);
                  put<std::uint64_t>(segment_data, 16, segment.blob_offset);
                  put<std::uint32_t>(segment_data, 24, segment.flags);
                });
  }

  void bindings(capnp::AnyPointer::Builder pointer, const std::vector<package::Binding>& list) {
    // Inputs, outputs and weights all pass through here, so a change to this layout affects all
    // three lists.
    struct_list(pointer, BINDING, list, [&](auto builder, const package::Binding& binding) {
      auto pointers = builder.getPointerSection();
      text(pointers[0], binding.name);
      text(pointers[1], binding.dtype);
      u32_list(pointers[2], binding.shape);
      struct_list(pointers[3], REGION_SLICE, binding.slices,
                  [&](auto slice_builder, const package::RegionSlice& slice) {
                    auto data = slice_builder.getDataSection();
                    put<std::uint32_t>(data, 0, slice.tile);
                    put<std::uint32_t>(data, 4, slice.tile_address);
                    put<std::uint64_t>(data, 8, slice.file_offset);
                    put<std::uint64_t>(data, 16, slice.size);
                  });
    });
  }

  void host_exchange(capnp::AnyStruct::Builder builder, const package::HostExchange& exchange) {
    auto data = builder.getDataSection();
    auto pointers = builder.getPointerSection();
    put<std::uint32_t>(data, 0, exchange.startup_mark);
    put<std::uint32_t>(data, 4, exchange.command_page);
    put<std::uint64_t>(data, 8, exchange.command_offset);
    struct_list(pointers[0], HOST_PAGE, exchange.pages, [&](auto page_builder, const package::HostPage& page) {
      put<std::uint32_t>(page_builder.getDataSection(), 0, page.index);
      // The u64 goes to byte 8 to stay aligned, so bytes 4 to 7 after the index remain zero.
      put<std::uint64_t>(page_builder.getDataSection(), 8, page.size);
    });
    u32_list(pointers[1], exchange.attach_order);
    // With one data word the section ends at byte 8, just after command and phases. The shortened
    // shape also goes to fill_extra, so extra words would begin at that byte and not at 16.
    const StructShape call_shape{options_.host_call_data_words, HOST_CALL.pointers};
    struct_list(pointers[2], call_shape, exchange.calls, [&](auto call_builder, const package::HostCall& call) {
      auto call_data = call_builder.getDataSection();
      auto call_pointers = call_builder.getPointerSection();
      text(call_pointers[0], call.name);
      put<std::uint32_t>(call_data, 0, call.command);
      put<std::uint32_t>(call_data, 4, call.phases);
      host_slices(call_pointers[1], call.inputs);
      host_slices(call_pointers[2], call.outputs);
      // Stored as the exclusive or with its default 1, as for every field with a default.
      if (options_.host_call_data_words >= 2) put<std::uint32_t>(call_data, 8, call.invocations ^ 1u);
      u32_list(call_pointers[3], call.input_batch_ends);
      u32_list(call_pointers[4], call.output_batch_ends);
    });
  }

  void host_slices(capnp::AnyPointer::Builder pointer, const std::vector<package::HostSlice>& slices) {
    struct_list(pointer, HOST_SLICE, slices, [&](auto builder, const package::HostSlice& slice) {
      auto data = builder.getDataSection();
      // The page takes the first four bytes of a word of its own, and the three u64 fields follow
      // at 8, 16 and 24.
      put<std::uint32_t>(data, 0, slice.page);
      put<std::uint64_t>(data, 8, slice.page_offset);
      put<std::uint64_t>(data, 16, slice.file_offset);
      put<std::uint64_t>(data, 24, slice.size);
    });
  }

  // Allocates a list whose elements all have the same shape and has `fill` write each item in
  // place through its builder. Nested lists come from `fill` calling this again on one of the
  // element's pointers.
  template <typename T, typename Fill>
  void struct_list(capnp::AnyPointer::Builder pointer, StructShape shape, const std::vector<T>& items, Fill fill) {
    // Returning before any allocation leaves the pointer null. Without the option, an empty vector
    // still gets a list of zero elements.
    if (items.empty() && options_.null_empty_pointers) return;
    auto list =
        pointer.initAsListOfAnyStruct(shape.data_words + options_.extra_data_words,
                                      shape.pointers + options_.extra_pointers, static_cast<unsigned>(items.size()));
    for (unsigned i = 0; i < items.size(); ++i) {
      // Gets the plain shape, not the enlarged one, since that marks where the extra part starts.
      fill_extra(list[i], shape);
      fill(list[i], items[i]);
    }
  }

  void u32_list(capnp::AnyPointer::Builder pointer, const std::vector<std::uint32_t>& values) {
    if (values.empty() && options_.null_empty_pointers) return;
    // The elements are bare numbers without sections, so the extra words and pointers do not apply
    // here.
    auto list = pointer.initAs<capnp::List<std::uint32_t>>(static_cast<unsigned>(values.size()));
    for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
  }

  void text(capnp::AnyPointer::Builder pointer, const std::string& value) {
    if (value.empty() && options_.null_empty_pointers) return;
    // Cap'n Proto texts need a zero byte after the last character, which c_str() provides and the
    // size leaves out. Passing the size keeps zero bytes inside the value.
    pointer.setAs<capnp::Text>(capnp::Text::Reader(value.c_str(), value.size()));
  }

  void bytes(capnp::AnyPointer::Builder pointer, std::span<const std::uint8_t> value) {
    if (value.empty() && options_.null_empty_pointers) return;
    pointer.setAs<capnp::Data>(capnp::Data::Reader(value.data(), value.size()));
  }

  // What a newer writer would have put beyond today's sections.
  void fill_extra(capnp::AnyStruct::Builder builder, StructShape shape) {
    auto data = builder.getDataSection();
    // Runs over bytes, from the end of the known section. A BLOB with one extra word has 24 bytes,
    // of which 16 to 23 get the pattern; with no extra words the loop does nothing.
    for (std::size_t i = std::size_t{shape.data_words} * 8; i < data.size(); ++i) data[i] = 0xA5;
    auto pointers = builder.getPointerSection();
    for (unsigned i = shape.pointers; i < pointers.size(); ++i) pointers[i].setAs<capnp::Text>("from a newer writer");
  }

  // Fields beyond a shortened data section are simply not stored.
  template <std::unsigned_integral T>
  static void put(kj::ArrayPtr<capnp::byte> data, std::size_t offset, std::type_identity_t<T> value) {
    // T cannot be deduced from the value, because type_identity_t blocks it. Each call must
    // therefore name the width that is stored, whatever the type of the field it passes.
    const std::span<std::uint8_t> section(data.begin(), data.size());
    if (bytes::fits(offset, sizeof(T), section.size())) bytes::store_le<T>(section, offset, value);
  }

  static std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes) {
    // ZSTD_compressBound is the worst case for this input length, so even bytes that do not
    // compress fit in one pass.
    std::vector<std::uint8_t> compressed(ZSTD_compressBound(bytes.size()));
    const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), bytes.data(), bytes.size(), 3);
    // The result is either a length or an error code in the same type, so it must be tested before
    // it is used as a size.
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    compressed.resize(size);
    return compressed;
  }

  // Held by reference, so the options must outlive the encoder.
  const PackageWriteOptions& options_;
  // Lives in the encoder because encoding_of returns a reference to it.
  BlobEncoding default_encoding_;
};

}  // namespace

// Builds the message, flattens it and copies it into the returned vector. The encoder exists only
// during this call, which keeps its reference to the options valid.
std::vector<std::uint8_t> write_package(const Application& application, const PackageWriteOptions& options) {
  std::unique_ptr<capnp::MallocMessageBuilder> message;
  // FIXED_SIZE stops the builder from enlarging later segments, so a small size gives many
  // segments. An object larger than a segment still gets one big enough for it. Without the option
  // the builder chooses the sizes itself.
  if (options.segment_words > 0) {
    message = std::make_unique<capnp::MallocMessageBuilder>(static_cast<unsigned>(options.segment_words),
                                                            capnp::AllocationStrategy::FIXED_SIZE);
  } else {
    message = std::make_unique<capnp::MallocMessageBuilder>();
  }
  Encoder encoder(options);
  // The root is allocated through init_struct like any other struct, so it too gets the extra
  // words and pointers.
  encoder.application(encoder.init_struct(message->getRoot<capnp::AnyPointer>(), APPLICATION), application);

  // Puts the segment table in front of the segments, all in one array.
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(*message);
  const auto message_bytes = words.asBytes();
  std::vector<std::uint8_t> file(message_bytes.begin(), message_bytes.end());
  // These bytes lie past the end that the segment table gives for the message, and nothing in the
  // message counts them.
  file.insert(file.end(), options.trailing_bytes.begin(), options.trailing_bytes.end());
  return file;
}

void write_package_file(const std::filesystem::path& path, const Application& application,
                        const PackageWriteOptions& options) {
  // Encoding comes before the file is opened, so an exception from it leaves an existing file at
  // `path` untouched.
  const std::vector<std::uint8_t> bytes = write_package(application, options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream is closed before the check so that an error while flushing is reported as well.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zor::writers
