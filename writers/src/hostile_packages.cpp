// The messages are laid out word by word: a writer that goes through a message
// builder would have to build the very lists these packages only announce.

#include "zor/writers/hostile_packages.hpp"

#include <stdexcept>

#include "zor/base/bytes.hpp"
#include "zor/package/application.hpp"
#include "zor/writers/package_writer.hpp"

namespace zor::writers {

namespace {

using Word = std::uint64_t;

constexpr std::uint16_t APPLICATION_DATA_WORDS = 2;
constexpr std::uint16_t APPLICATION_POINTERS = 11;
constexpr unsigned TARGET_POINTER = 1;
constexpr unsigned TILES_POINTER = 3;
constexpr unsigned ENTRY_POINTS_POINTER = 8;
constexpr unsigned DEVICE_CONFIG_WRITES_POINTER = 10;
constexpr std::uint16_t TILE_DATA_WORDS = 2;
constexpr std::uint16_t TILE_POINTERS = 1;
constexpr std::uint16_t SEGMENT_DATA_WORDS = 4;

constexpr Word BYTE_ELEMENTS = 2;
constexpr Word COMPOSITE_ELEMENTS = 7;

// Offsets count words from the word after the pointer to its target.
Word struct_pointer(std::int64_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  return (static_cast<Word>(offset) << 2 & 0xFFFFFFFC) | Word{data_words} << 32 | Word{pointers} << 48;
}
Word list_pointer(std::int64_t offset, Word element_size, Word count) {
  return 1 | (static_cast<Word>(offset) << 2 & 0xFFFFFFFC) | element_size << 32 | count << 35;
}
// The word before a composite list's elements: their count and shape.
Word composite_tag(std::uint32_t count, std::uint16_t data_words, std::uint16_t pointers) {
  return Word{count} << 2 | Word{data_words} << 32 | Word{pointers} << 48;
}

// One segment holding a root Application whose header is accepted; the caller
// appends objects after it and aims the root's pointers at them.
class Message {
 public:
  Message() : words_(1 + APPLICATION_DATA_WORDS + APPLICATION_POINTERS, 0) {
    words_[0] = struct_pointer(0, APPLICATION_DATA_WORDS, APPLICATION_POINTERS);
    words_[1] = Word{package::SCHEMA_VERSION} | Word{package::TILE_MEMORY_BASE} << 32;
    words_[2] = Word{package::TILE_MEMORY_SIZE};
    Word target = 0;
    for (std::size_t i = 0; i < package::PACKAGE_TARGET.size(); ++i) {
      target |= Word{static_cast<std::uint8_t>(package::PACKAGE_TARGET[i])} << (8 * i);
    }
    const std::size_t at = append({target});
    aim(root_pointer(TARGET_POINTER), list_pointer(0, BYTE_ELEMENTS, package::PACKAGE_TARGET.size() + 1), at);
  }

  std::size_t root_pointer(unsigned index) const { return 1 + APPLICATION_DATA_WORDS + index; }

  // Appends words; returns the position of the first.
  std::size_t append(std::initializer_list<Word> words) {
    const std::size_t at = words_.size();
    words_.insert(words_.end(), words);
    return at;
  }
  std::size_t append_zeros(std::size_t count) {
    const std::size_t at = words_.size();
    words_.resize(at + count, 0);
    return at;
  }
  Word& at(std::size_t position) { return words_[position]; }

  // Stores at `position` the pointer `pointer` with its offset aimed at `target`.
  void aim(std::size_t position, Word pointer, std::size_t target) {
    const auto offset = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(position) - 1;
    words_[position] = (pointer & ~Word{0xFFFFFFFC}) | (static_cast<Word>(offset) << 2 & 0xFFFFFFFC);
  }

  // Segment table of one segment, then the segment.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    append_le(out, Word{static_cast<std::uint32_t>(words_.size())} << 32);
    for (Word word : words_) append_le(out, word);
    return out;
  }

 private:
  static void append_le(std::vector<std::uint8_t>& out, Word word) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  std::vector<Word> words_;
};

}  // namespace

std::vector<std::uint8_t> write_empty_struct_list_package(RootList list, std::uint32_t count) {
  if (count >= (1u << 29)) throw std::invalid_argument("a list holds at most 2^29 - 1 elements");
  Message message;
  const unsigned pointer = list == RootList::Tiles         ? TILES_POINTER
                           : list == RootList::EntryPoints ? ENTRY_POINTS_POINTER
                                                           : DEVICE_CONFIG_WRITES_POINTER;
  const std::size_t tag = message.append({composite_tag(count, 0, 0)});
  message.aim(message.root_pointer(pointer), list_pointer(0, COMPOSITE_ELEMENTS, 0), tag);
  return message.bytes();
}

std::vector<std::uint8_t> write_shared_segment_list_package(std::uint32_t tiles, std::uint32_t segments) {
  Message message;
  const std::size_t tile_words = std::size_t{TILE_DATA_WORDS} + TILE_POINTERS;
  const std::size_t tiles_tag = message.append({composite_tag(tiles, TILE_DATA_WORDS, TILE_POINTERS)});
  message.aim(message.root_pointer(TILES_POINTER), list_pointer(0, COMPOSITE_ELEMENTS, tiles * tile_words), tiles_tag);
  const std::size_t first_tile = message.append_zeros(tiles * tile_words);

  const std::size_t segments_tag = message.append({composite_tag(segments, SEGMENT_DATA_WORDS, 0)});
  const std::size_t first_segment = message.append_zeros(std::size_t{segments} * SEGMENT_DATA_WORDS);
  for (std::uint32_t s = 0; s < segments; ++s) {
    // Address and memory size, each segment in a place of its own.
    message.at(first_segment + std::size_t{s} * SEGMENT_DATA_WORDS) =
        Word{package::TILE_MEMORY_BASE + 16 * s} | Word{16} << 32;
  }
  const Word segment_list = list_pointer(0, COMPOSITE_ELEMENTS, std::size_t{segments} * SEGMENT_DATA_WORDS);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const std::size_t tile = first_tile + t * tile_words;
    message.at(tile) = Word{t} | Word{package::TILE_MEMORY_BASE} << 32;  // physical tile, entry point
    message.aim(tile + TILE_DATA_WORDS, segment_list, segments_tag);
  }
  return message.bytes();
}

std::vector<std::uint8_t> write_zstd_zero_frame(std::uint64_t decoded_bytes) {
  constexpr std::uint64_t BLOCK = std::uint64_t{128} * 1024;
  if (decoded_bytes == 0 || decoded_bytes % BLOCK != 0) throw std::invalid_argument("a whole number of 128 KiB blocks");
  // Magic; a frame header that states a 128 KiB window and no content size.
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, (17 - 10) << 3};
  const std::uint64_t blocks = decoded_bytes / BLOCK;
  frame.reserve(frame.size() + 4 * blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // A 3-byte block header (last-block bit, type 1 (RLE), size), then the
    // repeated byte, 0: together one little-endian word.
    const std::uint32_t header = (b + 1 == blocks ? 1u : 0u) | 1u << 1 | static_cast<std::uint32_t>(BLOCK) << 3;
    bytes::append_le<std::uint32_t>(frame, header);
  }
  return frame;
}

std::vector<std::uint8_t> write_zstd_bomb_package(std::uint64_t decoded_bytes, std::uint64_t uncompressed_size) {
  return write_zstd_bombs_package(1, decoded_bytes, uncompressed_size);
}

std::vector<std::uint8_t> write_zstd_bombs_package(std::uint32_t blobs, std::uint64_t decoded_bytes,
                                                   std::uint64_t uncompressed_size) {
  package::Application application;
  PackageWriteOptions options;
  const std::vector<std::uint8_t> frame = write_zstd_zero_frame(decoded_bytes);
  for (std::uint32_t blob = 0; blob < blobs; ++blob) {
    // Blobs of their own bytes, so that each has a digest of its own.
    std::vector<std::uint8_t> start(64, static_cast<std::uint8_t>(blob));
    application.blobs.push_back({package::sha256(start), start});
    options.blobs.push_back(BlobEncoding{CODEC_ZSTD, uncompressed_size, std::nullopt, frame});
  }
  application.tiles.push_back({0, package::TILE_MEMORY_BASE, 0, 0, {{package::TILE_MEMORY_BASE, 64, 0, 0, 64, 0}}});
  return write_package(application, options);
}

}  // namespace zor::writers
