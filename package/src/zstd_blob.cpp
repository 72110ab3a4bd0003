// Streaming decompression into a buffer that doubles as output arrives, capped at
// one byte past `uncompressed_size`: that one byte is enough to tell "too much
// output" from "exactly enough". The errors match those a single-shot
// decompression into a buffer of `uncompressed_size` bytes would report.

#include "zstd_blob.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace zor::package::detail {

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

tl::unexpected<PackageError> zstd_failure(ZSTD_ErrorCode code) {
  return tl::unexpected(PackageError::io(ZSTD_getErrorString(code)));
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, PackageError> decompress_zstd(std::span<const std::uint8_t> data,
                                                                      std::uint64_t uncompressed_size) {
  std::vector<std::uint8_t> output;
  // No frame at all decodes to nothing, as a single-shot decompression has it.
  if (data.empty()) return output;

  std::unique_ptr<ZSTD_DCtx, DctxDeleter> context(ZSTD_createDCtx());
  if (!context) return zstd_failure(ZSTD_error_memory_allocation);

  const std::uint64_t capacity_limit = uncompressed_size >= std::numeric_limits<std::size_t>::max() - 1
                                           ? std::numeric_limits<std::size_t>::max()
                                           : uncompressed_size + 1;
  const std::uint64_t first_capacity = std::min<std::uint64_t>(
      capacity_limit, std::max<std::uint64_t>(ZSTD_DStreamOutSize(), std::uint64_t{data.size()} * 4));

  ZSTD_inBuffer input{data.data(), data.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == output.size()) {
      const std::uint64_t grown =
          output.empty() ? first_capacity : std::min<std::uint64_t>(capacity_limit, output.size() * std::uint64_t{2});
      output.resize(static_cast<std::size_t>(grown));
    }
    ZSTD_outBuffer out{output.data(), output.size(), produced};
    const std::size_t result = ZSTD_decompressStream(context.get(), &out, &input);
    produced = out.pos;
    if (ZSTD_isError(result)) return zstd_failure(ZSTD_getErrorCode(result));
    if (produced > uncompressed_size) return zstd_failure(ZSTD_error_dstSize_tooSmall);

    const bool input_done = input.pos == input.size;
    if (result == 0 && input_done) break;  // last frame complete
    // With room left in the output and no input, the decoder has flushed all it
    // can: the frame was cut short.
    if (input_done && produced < output.size()) return zstd_failure(ZSTD_error_srcSize_wrong);
  }
  output.resize(produced);
  output.shrink_to_fit();
  return output;
}

}  // namespace zor::package::detail
