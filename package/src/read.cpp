// Reading a package: the message is found in place (memory) or read whole into
// memory of its own (a file, a descriptor, a stream), its header checked, every
// blob decoded and verified, every record copied into owned values, the result
// validated and finally its build digest compared with the stored one. The
// first failure ends the read. Cap'n Proto reports malformed pointers by
// throwing; those exceptions, and running out of memory, are turned into
// PackageError here and never leave the library.
//
// The work of a read follows the bytes of its message: the traversal limit is a
// small multiple of the message's own words, so neither pointers that share one
// object nor lists of empty structs can multiply it, and decoded blobs are
// bounded by the caller's ReadOptions.

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blob_arena.hpp"
#include "blob_decoding.hpp"
#include "decode_budget.hpp"
#include "descriptor_source.hpp"
#include "message_source.hpp"
#include "zor/base/try.hpp"
#include "zor/base/utf8.hpp"
#include "zor/log/log.hpp"
#include "zor/package/application.hpp"
#include "zor/package/package.capnp.h"
#include "zstd_blob.hpp"

namespace zor::package {

namespace detail {

namespace {

template <typename T>
using Result = tl::expected<T, PackageError>;

tl::unexpected<PackageError> invalid(const char* message) { return tl::unexpected(PackageError::invalid(message)); }

Result<std::string> text_of(capnp::Text::Reader text) {
  std::string_view bytes(text.cStr(), text.size());
  if (auto error = utf8_error(bytes)) return tl::unexpected(PackageError::utf8(std::move(*error)));
  return std::string(bytes);
}

std::span<const std::uint8_t> bytes_of(capnp::Data::Reader data) { return {data.begin(), data.size()}; }

std::vector<std::uint32_t> u32_list(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (std::uint32_t value : list) values.push_back(value);
  return values;
}

// Words a read may traverse per word of its message. The reader follows every
// pointer once; the rest is headroom for encodings other writers may choose.
constexpr std::uint64_t TRAVERSAL_WORDS_PER_MESSAGE_WORD = 4;

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& stream) : stream_(stream) {}

  Result<std::size_t> read_some(std::uint8_t* into, std::size_t size) override {
    const auto chunk = static_cast<std::streamsize>(std::min<std::size_t>(size, 1 << 20));
    // A stream whose exception mask is set throws where others set a state bit.
    try {
      stream_.read(reinterpret_cast<char*>(into), chunk);
    } catch (const std::exception&) {
      return tl::unexpected(PackageError::capnp("failed to read from the input stream"));
    }
    const auto got = static_cast<std::size_t>(stream_.gcount());
    if (got == 0 && stream_.bad()) return tl::unexpected(PackageError::capnp("failed to read from the input stream"));
    return got;
  }

 private:
  std::istream& stream_;
};

}  // namespace

class PackageReader {
 public:
  // The message streamed from `source` into memory of its own.
  static Result<Application> read(ByteSource& source, const ReadOptions& read_options) {
    return guarded([&]() -> Result<Application> {
      const MessageWords message = ZOR_TRY(read_framed_message(source, thread_count(read_options)));
      return parse(message.words(), read_options);
    });
  }

  // The message at the start of `bytes`, parsed where it lies when it is
  // word-aligned, else copied once into memory of exactly its length.
  static Result<Application> read(std::span<const std::uint8_t> bytes, const ReadOptions& read_options) {
    return guarded([&]() -> Result<Application> {
      auto length = ZOR_TRY(framed_message_words(bytes));
      if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::uint64_t) == 0) {
        return parse({reinterpret_cast<const std::uint64_t*>(bytes.data()), length}, read_options);
      }
      // Not zero-filled: every word is overwritten at once.
      auto copy = std::make_unique_for_overwrite<std::uint64_t[]>(length);
      std::memcpy(copy.get(), bytes.data(), length * sizeof(std::uint64_t));
      return parse({copy.get(), length}, read_options);
    });
  }

 private:
  // Cap'n Proto's exceptions and running out of memory, as PackageErrors.
  template <typename Read>
  static Result<Application> guarded(Read&& read) {
    ZOR_EVENT(log::Level::Info, "zor_package", "reading application package");
    try {
      return read();
    } catch (const kj::Exception& exception) {
      return tl::unexpected(PackageError::capnp(exception.getDescription().cStr()));
    } catch (const std::bad_alloc&) {
      return tl::unexpected(PackageError::io("out of memory"));
    } catch (const std::length_error&) {
      return tl::unexpected(PackageError::io("out of memory"));
    }
  }

  static Result<Application> parse(std::span<const std::uint64_t> words, const ReadOptions& read_options) {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = TRAVERSAL_WORDS_PER_MESSAGE_WORD * words.size();
    options.nestingLimit = 64;
    capnp::FlatArrayMessageReader message(
        kj::arrayPtr(reinterpret_cast<const capnp::word*>(words.data()), words.size()), options);
    DecodeBudget budget(read_options.decoded_bytes_limit);
    auto application = read_application(message.getRoot<wire::Application>(), budget, thread_count(read_options));
    if (application) {
      ZOR_EVENT(log::Level::Info, "zor_package", "application package read",
                {"tiles", std::uint64_t{application->tiles.size()}},
                {"blobs", std::uint64_t{application->blobs.size()}}, {"compiler", application->compiler_version});
    }
    return application;
  }

  // The threads a read decodes its blobs on: as asked, or one per core for 0.
  static unsigned thread_count(const ReadOptions& options) {
    if (options.threads != 0) return options.threads;
    return std::max(1u, std::thread::hardware_concurrency());
  }

  static Result<Application> read_application(wire::Application::Reader root, DecodeBudget& budget, unsigned threads) {
    ZOR_TRY(check_header(root));

    auto compiler_version = ZOR_TRY(text_of(root.getCompilerVersion()));
    Application application;
    application.compiler_version = std::move(compiler_version);

    ZOR_TRY(read_blobs(root.getBlobs(), application, budget, threads));

    auto tiles = ZOR_TRY(read_tiles(root.getTiles()));
    application.tiles = std::move(tiles);

    for (auto [list, into] :
         {std::pair{root.getInputs(), &application.inputs}, std::pair{root.getOutputs(), &application.outputs},
          std::pair{root.getWeights(), &application.weights}}) {
      auto bindings = ZOR_TRY(read_bindings(list));
      *into = std::move(bindings);
    }

    auto exchange = ZOR_TRY(read_host_exchange(root.getHostExchange()));
    application.host_exchange = std::move(exchange);

    for (auto entry : root.getEntryPoints()) {
      auto name = ZOR_TRY(text_of(entry.getName()));
      application.entry_points.push_back({std::move(name), entry.getCommand(), entry.getExternalSyncs()});
    }
    for (auto write : root.getDeviceConfigWrites()) {
      application.device_config_writes.push_back({write.getOffset(), write.getValue()});
    }

    ZOR_TRY(application.validate());

    const Digest computed = application.build_digest();
    auto stored = bytes_of(root.getBuildDigest());
    if (!std::equal(stored.begin(), stored.end(), computed.begin(), computed.end())) {
      return invalid("build digest mismatch");
    }
    return application;
  }

  // Version, target, tile-memory base and size, in that order.
  static Result<void> check_header(wire::Application::Reader root) {
    if (root.getSchemaVersion() != SCHEMA_VERSION) return invalid("incompatible package header");
    auto target = ZOR_TRY(text_of(root.getTarget()));
    if (target != PACKAGE_TARGET || root.getTileMemoryBase() != TILE_MEMORY_BASE ||
        root.getTileMemorySize() != TILE_MEMORY_SIZE) {
      return invalid("incompatible package header");
    }
    return {};
  }

  // The blobs decoded, checked and kept in list order; the first failure in
  // that order ends the read, whatever thread finds it. On several threads,
  // the longest run of leading blobs whose stated sizes fit the budget
  // together is decoded at once, each blob given the budget a read one after
  // another leaves it; the rest, if any, follow on this thread.
  static Result<void> read_blobs(capnp::List<wire::Blob>::Reader blobs, Application& application, DecodeBudget& budget,
                                 unsigned threads) {
    // The fields are taken out in list order, as a read on one thread takes
    // them, so that a malformed pointer or the traversal limit stops it at the
    // same place: before blob `encoded.size()` is decoded, or after blob
    // `stored.size()` is, for a digest that cannot be read.
    std::vector<EncodedBlob> encoded;
    std::vector<std::span<const std::uint8_t>> stored;
    encoded.reserve(blobs.size());
    stored.reserve(blobs.size());
    std::optional<PackageError> unreadable;
    try {
      for (auto blob : blobs) {
        encoded.push_back(
            {bytes_of(blob.getData()), static_cast<std::uint16_t>(blob.getCodec()), blob.getUncompressedSize()});
        stored.push_back(bytes_of(blob.getSha256()));
      }
    } catch (const kj::Exception& exception) {
      unreadable = PackageError::capnp(exception.getDescription().cStr());
    }

    std::size_t at_once = threads > 1 ? leading_blobs_within(encoded, budget.remaining()) : 0;
    auto keep = [&](std::size_t index, Result<DecodedBlob> outcome) -> Result<void> {
      DecodedBlob decoded = ZOR_TRY(std::move(outcome));
      ZOR_TRY(budget.take(decoded.bytes.size()));
      if (index == stored.size()) return tl::unexpected(*unreadable);
      if (!std::equal(stored[index].begin(), stored[index].end(), decoded.digest.begin(), decoded.digest.end()))
        return invalid("blob digest mismatch");
      if (!application.blob_indices_.emplace(decoded.digest, application.blobs.size()).second) {
        return invalid("duplicate package blob digest");
      }
      application.blobs.push_back({decoded.digest, std::move(decoded.bytes)});
      return {};
    };

    if (at_once > 1) {
      auto outcomes = decode_blobs_on_threads(std::span(encoded).first(at_once), budget.limit(), threads);
      for (std::size_t index = 0; index < at_once; ++index) ZOR_TRY(keep(index, std::move(*outcomes[index])));
    } else {
      at_once = 0;
    }

    ZstdBlobDecoder decoder;
    BlobArena arena(expected_bytes(std::span(encoded).subspan(at_once), budget));
    for (std::size_t index = at_once; index < encoded.size(); ++index) {
      BlobBytes decoded = ZOR_TRY(decode_blob(encoded[index], budget, decoder, arena));
      const Digest digest = sha256(decoded);
      ZOR_TRY(keep(index, DecodedBlob{std::move(decoded), digest}));
    }
    if (unreadable) return tl::unexpected(*unreadable);
    return {};
  }

  // What the blobs say they decode to, as far as the budget allows: a guess
  // for sizing the arena, never trusted. Only the blobs' own fields are read,
  // no pointer, so that this costs nothing against the traversal limit.
  static std::uint64_t expected_bytes(std::span<const EncodedBlob> blobs, const DecodeBudget& budget) {
    std::uint64_t expected = 0;
    for (const EncodedBlob& blob : blobs) {
      expected += std::min(blob.uncompressed_size, budget.remaining() - expected);
      if (expected == budget.remaining()) break;
    }
    return expected;
  }

  static Result<std::vector<TileImage>> read_tiles(capnp::List<wire::TileImage>::Reader tiles) {
    std::vector<TileImage> result;
    result.reserve(tiles.size());
    for (auto tile : tiles) {
      TileImage image{
          tile.getPhysicalTile(), tile.getEntryPoint(), tile.getCommandAddress(), tile.getDiagnosticAddress(), {}};
      auto segments = tile.getSegments();
      image.segments.reserve(segments.size());
      for (auto segment : segments) {
        image.segments.push_back({segment.getAddress(), segment.getMemorySize(), segment.getBlobIndex(),
                                  segment.getBlobOffset(), segment.getFileSize(), segment.getFlags()});
      }
      result.push_back(std::move(image));
    }
    return result;
  }

  static Result<std::vector<Binding>> read_bindings(capnp::List<wire::Binding>::Reader bindings) {
    std::vector<Binding> result;
    result.reserve(bindings.size());
    for (auto binding : bindings) {
      auto name = ZOR_TRY(text_of(binding.getName()));
      auto dtype = ZOR_TRY(text_of(binding.getDtype()));
      Binding copy{std::move(name), std::move(dtype), u32_list(binding.getShape()), {}};
      for (auto slice : binding.getSlices()) {
        copy.slices.push_back({slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()});
      }
      result.push_back(std::move(copy));
    }
    return result;
  }

  static Result<HostExchange> read_host_exchange(wire::HostExchange::Reader exchange) {
    HostExchange result;
    result.startup_mark = exchange.getStartupMark();
    result.command_page = exchange.getCommandPage();
    result.command_offset = exchange.getCommandOffset();
    for (auto page : exchange.getPages()) result.pages.push_back({page.getIndex(), page.getSize()});
    result.attach_order = u32_list(exchange.getAttachOrder());
    for (auto call : exchange.getCalls()) {
      auto name = ZOR_TRY(text_of(call.getName()));
      HostCall copy;
      copy.name = std::move(name);
      copy.command = call.getCommand();
      copy.phases = call.getPhases();
      copy.inputs = read_host_slices(call.getInputs());
      copy.outputs = read_host_slices(call.getOutputs());
      copy.invocations = call.getInvocations();
      copy.input_batch_ends = u32_list(call.getInputBatchEnds());
      copy.output_batch_ends = u32_list(call.getOutputBatchEnds());
      result.calls.push_back(std::move(copy));
    }
    return result;
  }

  static std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader slices) {
    std::vector<HostSlice> result;
    result.reserve(slices.size());
    for (auto slice : slices) {
      result.push_back({slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()});
    }
    return result;
  }
};

// The message is read from the descriptor's position on into memory of its
// own, never mapped: a file that shrinks or fails under the reader then ends
// the read with an error instead of a fault, and bytes after the message are
// never read. Takes the descriptor over and closes it.
Result<Application> read_descriptor(int fd, std::string path, const ReadOptions& options) {
  DescriptorSource source(fd, std::move(path));
  return PackageReader::read(source, options);
}

}  // namespace detail

tl::expected<Application, PackageError> Application::read(int fd, const ReadOptions& options) {
  return detail::read_descriptor(fd, {}, options);
}

tl::expected<Application, PackageError> Application::read(std::istream& source, const ReadOptions& options) {
  detail::StreamSource stream(source);
  return detail::PackageReader::read(stream, options);
}

tl::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> bytes,
                                                          const ReadOptions& options) {
  return detail::PackageReader::read(bytes, options);
}

tl::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path,
                                                               const ReadOptions& options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(PackageError::capnp(fmt::format("open(\"{}\"): {}", path.string(), std::strerror(errno))));
  }
  return detail::read_descriptor(fd, path.string(), options);
}

}  // namespace zor::package
