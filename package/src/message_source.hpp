#pragma once
// Finding one framed Cap'n Proto message in memory, or reading it whole from a
// byte source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "zor/package/error.hpp"

namespace zor::package::detail {

// Something to read bytes from: a descriptor, a stream or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `into`; 0 at the end of the source.
  virtual tl::expected<std::size_t, PackageError> read_some(std::uint8_t* into, std::size_t size) = 0;
};

// The message's words: the segment table followed by exactly the segments it
// announces, nothing after them. The table is checked first (1 to 511 segments)
// and the buffer grows only as bytes really arrive, so a table that announces
// more than the source holds fails with a Capnp error without its size ever
// being allocated.
tl::expected<std::vector<std::uint64_t>, PackageError> read_framed_message(ByteSource& source);

// The length in words of the message at the start of `bytes`: its segment table
// and the segments it announces, which `bytes` must hold (anything after them is
// not part of the message). The checks and their errors are read_framed_message's.
tl::expected<std::size_t, PackageError> framed_message_words(std::span<const std::uint8_t> bytes);

}  // namespace zor::package::detail
