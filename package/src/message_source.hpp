#pragma once
// Finding one framed Cap'n Proto message in memory, or reading it whole from a
// byte source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "huge_page_memory.hpp"
#include "zor/package/error.hpp"

namespace zor::package::detail {

// Something to read bytes from: a descriptor, a stream or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `into`; 0 at the end of the source.
  virtual tl::expected<std::size_t, PackageError> read_some(std::uint8_t* into, std::size_t size) = 0;
  // Fills all `size` bytes at `into` with the source's next bytes; false at a
  // premature end. A source that can read at offsets may read pieces of them
  // on up to `threads` threads at once; any other, this one, reads them in order.
  virtual tl::expected<bool, PackageError> fill(std::uint8_t* into, std::size_t size, unsigned threads);
  // How many bytes the source holds from here on, when it knows (a regular
  // file); nullopt when only reading tells (a pipe, a stream). A hint only:
  // the source may still end earlier, as a file shrinking under the reader does.
  virtual std::optional<std::uint64_t> bytes_left() const { return std::nullopt; }
};

// The words of one message, in memory of their own that was never zero-filled
// by the reader (every word was read): on the heap, or for a large message
// read whole at once, in huge pages, which cost a fault per 2 MiB to fill.
class MessageWords {
 public:
  MessageWords() = default;
  MessageWords(std::unique_ptr<std::uint64_t[]> words, std::size_t size)
      : heap_(std::move(words)), words_(heap_.get()), size_(size) {}
  MessageWords(HugePageMemory memory, std::size_t size)
      : mapped_(std::move(memory)), words_(reinterpret_cast<std::uint64_t*>(mapped_->bytes())), size_(size) {}

  std::span<const std::uint64_t> words() const { return {words_, size_}; }

 private:
  std::unique_ptr<std::uint64_t[]> heap_;
  std::optional<HugePageMemory> mapped_;
  std::uint64_t* words_ = nullptr;
  std::size_t size_ = 0;
};

// The message's words: the segment table followed by exactly the segments it
// announces; nothing after them is ever read. The table is checked first (1 to
// 511 segments). A source that knows its size gets a buffer of the message's
// length at once, or a premature-EOF error if it holds less; from any other
// source the buffer grows only as bytes really arrive. Either way a table that
// announces more than the source holds fails with a Capnp error without its
// size ever being allocated.
// The body of a large message from a source that knows its size may be read
// on up to `threads` threads at once.
tl::expected<MessageWords, PackageError> read_framed_message(ByteSource& source, unsigned threads = 1);

// The length in words of the message at the start of `bytes`: its segment table
// and the segments it announces, which `bytes` must hold (anything after them is
// not part of the message). The checks and their errors are read_framed_message's.
tl::expected<std::size_t, PackageError> framed_message_words(std::span<const std::uint8_t> bytes);

}  // namespace zor::package::detail
