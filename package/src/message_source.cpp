// Standard stream framing: a little-endian u32 holding the segment count minus
// one, one u32 size in words per segment, padding to a word boundary, then the
// segments back to back.

#include "message_source.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "zor/base/bytes.hpp"
#include "zor/base/try.hpp"

namespace zor::package::detail {

namespace {

constexpr std::uint32_t MAX_SEGMENTS = 511;
constexpr std::size_t WORD = 8;
// Growth step for the body buffer: big enough to be quick, small enough that a
// lying table costs little.
constexpr std::size_t FIRST_CHUNK = std::size_t{64} * 1024;

tl::unexpected<PackageError> capnp_failure(const char* description) {
  return tl::unexpected(PackageError::capnp(description));
}

}  // namespace

tl::expected<bool, PackageError> ByteSource::fill(std::uint8_t* into, std::size_t size, unsigned /*threads*/) {
  while (size > 0) {
    auto got = ZOR_TRY(read_some(into, size));
    if (got == 0) return false;
    into += got;
    size -= got;
  }
  return true;
}

tl::expected<MessageWords, PackageError> read_framed_message(ByteSource& source, unsigned threads) {
  std::uint8_t first[4];
  if (!ZOR_TRY(source.fill(first, sizeof first, 1))) {
    return capnp_failure("Premature EOF: message ends before its segment table");
  }

  // Counted in 64 bits, so all ones means 2^32 segments rather than wrapping to none.
  const std::uint64_t segment_count = std::uint64_t{bytes::load_le<std::uint32_t>(first, 0)} + 1;
  if (segment_count > MAX_SEGMENTS) return capnp_failure("Message has too many segments.");

  const std::size_t table_words = static_cast<std::size_t>(segment_count / 2 + 1);
  std::uint64_t table[MAX_SEGMENTS / 2 + 1];
  auto* table_bytes = reinterpret_cast<std::uint8_t*>(table);
  std::memcpy(table_bytes, first, sizeof first);
  if (!ZOR_TRY(source.fill(table_bytes + sizeof first, table_words * WORD - sizeof first, 1))) {
    return capnp_failure("Premature EOF: message ends inside its segment table");
  }

  // At most 511 segments of 2^32 - 1 words: no overflow in 64 bits.
  std::uint64_t body_words = 0;
  for (std::uint64_t segment = 0; segment < segment_count; ++segment) {
    body_words +=
        bytes::load_le<std::uint32_t>(std::span<const std::uint8_t>(table_bytes, table_words * WORD), 4 + 4 * segment);
  }
  constexpr const char* cut_short = "Premature EOF: message ends before the segments its table announces";
  const std::optional<std::uint64_t> left = source.bytes_left();
  if (left && body_words > *left / WORD) return capnp_failure(cut_short);

  const std::size_t total_words = table_words + static_cast<std::size_t>(body_words);
  // A source that knows its size holds the whole message: one buffer of its
  // length, in huge pages when it is large. Any other grows its buffer by
  // doubling as data arrives, so memory follows what the source holds.
  if (left && total_words * WORD >= HugePageMemory::HUGE_PAGE_BYTES) {
    HugePageMemory memory(total_words * WORD);
    std::memcpy(memory.bytes(), table, table_words * WORD);
    const std::size_t body_bytes = (total_words - table_words) * WORD;
    if (!ZOR_TRY(source.fill(memory.bytes() + table_words * WORD, body_bytes, threads))) {
      return capnp_failure(cut_short);
    }
    return MessageWords(std::move(memory), total_words);
  }
  std::size_t capacity = left ? total_words : std::min(total_words, table_words + FIRST_CHUNK / WORD);
  auto words = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
  std::memcpy(words.get(), table, table_words * WORD);
  std::size_t filled = table_words;
  while (filled < total_words) {
    if (filled == capacity) {
      capacity = std::min(total_words, capacity * 2);
      auto grown = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
      std::memcpy(grown.get(), words.get(), filled * WORD);
      words = std::move(grown);
    }
    auto* into = reinterpret_cast<std::uint8_t*>(words.get() + filled);
    if (!ZOR_TRY(source.fill(into, (capacity - filled) * WORD, 1))) return capnp_failure(cut_short);
    filled = capacity;
  }
  return MessageWords(std::move(words), total_words);
}

tl::expected<std::size_t, PackageError> framed_message_words(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return capnp_failure("Premature EOF: message ends before its segment table");
  const std::uint64_t segment_count = std::uint64_t{bytes::load_le<std::uint32_t>(bytes, 0)} + 1;
  if (segment_count > MAX_SEGMENTS) return capnp_failure("Message has too many segments.");
  const std::size_t table_words = static_cast<std::size_t>(segment_count / 2 + 1);
  if (bytes.size() < table_words * WORD) return capnp_failure("Premature EOF: message ends inside its segment table");
  // At most 511 segments of 2^32 - 1 words: no overflow in 64 bits.
  std::uint64_t total_words = table_words;
  for (std::uint64_t segment = 0; segment < segment_count; ++segment) {
    total_words += bytes::load_le<std::uint32_t>(bytes, 4 + 4 * segment);
  }
  if (total_words > bytes.size() / WORD) {
    return capnp_failure("Premature EOF: message ends before the segments its table announces");
  }
  return static_cast<std::size_t>(total_words);
}

}  // namespace zor::package::detail
